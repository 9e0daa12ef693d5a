#!/usr/bin/env python3
"""A consumer of task files: runs `taskdrop watch --json --claim` and handles
each task as its line arrives. Of several such consumers on one folder
(on one machine or many sharing it), exactly one gets each task.

  consumer.py [--taskdrop PATH] [--once] FOLDER CLAIMED
"""
import argparse
import json
import subprocess
import sys


def handle(task):
    """Does the work of one task; here it only shows it."""
    f = task["fields"]
    print(f"task {task['count']}: Field1={f['Field1']} Field2={f['Field2']!r}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", default="taskdrop")
    ap.add_argument("--once", action="store_true", help="take what is there, then end")
    ap.add_argument("folder")
    ap.add_argument("claimed", help="where taken tasks are moved (same file system)")
    args = ap.parse_args()
    cmd = [args.taskdrop, "watch", "--json", "--claim", args.claimed, args.folder]
    if args.once:
        cmd.append("--once")
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, encoding="utf-8") as watch:
        for line in watch.stdout:  # one JSON object per line, as it comes
            report = json.loads(line)
            if "fields" in report:
                handle(report)
            elif report.get("ambiguous"):
                # A text holds ";" and the line has several readings: the
                # program that wrote it must say which one it meant.
                print(f"task {report['count']}: {len(report['splits'])} readings, "
                      f"kept in {report['file']}", file=sys.stderr)
            else:
                # Not a task: a failed call's leftover ("abandoned ..."), a
                # link or FIFO under a task name, a file too large, ...
                print(f"{report['file']}: {report['error']}", file=sys.stderr)
    return watch.returncode


if __name__ == "__main__":
    sys.exit(main())
