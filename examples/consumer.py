#!/usr/bin/env python3
"""A consumer of task files with `taskdrop watch --exec`: watch claims each
task and runs this script for it (`consumer.py --task`, the task's JSON on
its standard input). The task is done (moved into CLAIMED) only when the
script exits 0; one that fails is tried again, and one that keeps failing is
kept in CLAIMED/failed/ with the reason. Of several such consumers on one
folder, on one machine or on many sharing it, exactly one runs each task at
a time, and the tasks of one that died are taken back and run again.

  consumer.py [--taskdrop PATH] [--once] [--jobs N] FOLDER CLAIMED
"""
import argparse
import json
import os
import shlex
import subprocess
import sys


def handle(task):
    """Does the work of one task; here it only shows it. An exception (any
    exit but 0) has the task tried again later."""
    f = task["fields"] if "fields" in task else task["splits"][0]
    print(f"task {task['count']}: Field1={f['Field1']} Field2={f['Field2']!r}", flush=True)


def run_task():
    """What watch runs for one task. Its output reaches watch's standard
    error, each line after the task's name."""
    task = json.load(sys.stdin)
    if task.get("ambiguous"):
        # A text holds ";" and the line has several readings: only the
        # program that wrote it can say which one it meant.
        print(f"{task['total']} readings; taking the first", file=sys.stderr)
    handle(task)
    return 0


def main():
    if sys.argv[1:] == ["--task"]:
        return run_task()
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", default="taskdrop")
    ap.add_argument("--once", action="store_true", help="take what is there, then end")
    ap.add_argument("--jobs", type=int, default=1, help="tasks handled at once")
    ap.add_argument("folder")
    ap.add_argument("claimed", help="where done tasks are moved (same file system)")
    args = ap.parse_args()
    me = [sys.executable, os.path.abspath(__file__), "--task"]
    # The command goes through the system's shell: cmd on Windows, sh elsewhere.
    command = subprocess.list2cmdline(me) if os.name == "nt" else shlex.join(me)
    cmd = [args.taskdrop, "watch", "--json", "--claim", args.claimed, "--jobs",
           str(args.jobs), "--exec", command, args.folder]
    if args.once:
        cmd.append("--once")
    try:
        watch = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, encoding="utf-8")
    except FileNotFoundError:
        print(f"consumer.py: cannot run {args.taskdrop!r}: not found; install the taskdrop "
              "package or give --taskdrop PATH", file=sys.stderr)
        return 127
    try:
        # Its output reports what is no task (a failed call's leftover, a
        # link under a task name, ...) and tasks that kept failing.
        for line in watch.stdout:
            report = json.loads(line)
            print(f"{report['file']}: {report.get('error')}", file=sys.stderr)
        return watch.wait()
    except KeyboardInterrupt:
        # Ctrl+C reached watch too: it ends the commands it runs, and their
        # tasks stay in progress, for the next start to take back.
        while True:
            try:
                watch.wait()
                break
            except KeyboardInterrupt:
                pass
        print("consumer.py: stopped; tasks in progress are taken back by the next start",
              file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
