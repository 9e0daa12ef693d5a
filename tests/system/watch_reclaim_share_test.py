#!/usr/bin/env python3
"""Tasks in progress taken back across machines: two `taskdrop watch --exec`
consumers on two sshfs clients of one share (network namespaces; each
consumer in a UTS namespace of its own, so that each is a machine of its own
name to the other). The first one's client is cut off while its commands
run: its commands end before its marks could count as lapsed, the second one
takes its tasks back after --reclaim-after (timed on its own clock) and runs
them, and the first one, back on the network, notices that it lost them.

  watch_reclaim_share_test.py --taskdrop TOOL

Exits 0 when every check passed, 1 when one failed, 77 (skipped) when this
machine cannot serve or mount a share, saying why.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, Skip  # noqa: E402
from shares import Share  # noqa: E402
from watch_tool import task_name, write  # noqa: E402

SKIPPED = 77
TASKS = 4
RECLAIM_AFTER = 6.0
# The command: notes its start (with its process id) and, after a while, its
# end, with this machine's monotonic clock, which both consumers share here.
COMMAND = r'''
import os, sys, time
log, who = sys.argv[1], sys.argv[2]
def note(text):
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (text + "\n").encode())
    os.close(fd)
count = os.environ["TASKDROP_COUNT"]
note(f"start {count} {who} {time.monotonic()} {os.getpid()}")
time.sleep(float(sys.argv[3]))
note(f"end {count} {who} {time.monotonic()}")
'''


def read_log(log):
    starts, ends = [], []
    if os.path.exists(log):
        for row in open(log):
            word, count, who, t, *rest = row.split()
            (starts if word == "start" else ends).append((int(count), who, float(t), *rest))
    return starts, ends


def wait_for(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return False


def reclaim(tool, share, checks):
    served = share.served
    folder = os.path.join(served, "tasks")
    os.mkdir(folder)
    for i in range(TASKS):
        write(os.path.join(folder, task_name(500 + i)),
              f"{i};a;b;0.50000;0.00000;0.00000;0.000;0;c\r\n")
    script, log = os.path.join(share.root, "command.py"), os.path.join(share.root, "runs.log")
    write(script, COMMAND)

    def consumer(mount, who, seconds):
        err = open(os.path.join(share.root, f"{who}.err"), "w+b")
        watch = tool + ["watch", os.path.join(mount, "tasks"), "--claim",
                        os.path.join(mount, "claimed"), "--json", "--jobs", str(TASKS),
                        "--interval", "200", "--reclaim-after", str(RECLAIM_AFTER),
                        "--exec", f"exec {sys.executable} {script} {log} {who} {seconds}"]
        # A machine of its own name: the other judges it by its marks alone.
        cmd = ["unshare", "--uts", "--", "sh", "-c", 'hostname "$0" && exec "$@"', who, *watch]
        return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err), err

    problems = []
    a, a_err = consumer(share.mounts[0], "machine-a", 30)
    b = None
    try:
        if not wait_for(lambda: len(read_log(log)[0]) == TASKS, 60):
            raise RuntimeError(f"machine-a did not start its commands: {read_log(log)}")
        a_pids = {int(s[3]): s[0] for s in read_log(log)[0]}
        b, b_err = consumer(share.mounts[1], "machine-b", 2)
        time.sleep(1.5)  # b sees a's marks change
        cut = time.monotonic()
        share.net.partition("c0")
        died = {}

        def a_ended():
            for pid, count in a_pids.items():
                if count not in died and not os.path.exists(f"/proc/{pid}"):
                    died[count] = time.monotonic()
            return len(died) == TASKS
        wait_for(a_ended, RECLAIM_AFTER + 10)
        taken = lambda: len([s for s in read_log(log)[0] if s[1] == "machine-b"]) == TASKS  # noqa: E731
        if not wait_for(taken, RECLAIM_AFTER + 20):
            problems.append(f"machine-b took back {read_log(log)[0]}")
        share.net.heal()
        healed = time.monotonic()
        # b's commands end, its tasks are done; a, back, notices what it lost.
        done = lambda: sorted(n for n in os.listdir(os.path.join(served, "claimed"))  # noqa: E731
                              if n.startswith("task_")) == [task_name(500 + i) for i in range(TASKS)]
        if not wait_for(done, 30):
            problems.append(f"done: {os.listdir(os.path.join(served, 'claimed'))}")
        noticed = lambda: open(a_err.name, "rb").read().count(b"taken back by another") == TASKS  # noqa: E731
        if not wait_for(noticed, 60):
            problems.append(f"machine-a did not notice its loss: {open(a_err.name, 'rb').read()!r}")
        time.sleep(1.0)  # a would start a task it lost by now
        back = time.monotonic() - healed
    finally:
        for w in (a, b):
            if w is not None:
                w.send_signal(signal.SIGTERM)
        codes = [w.wait(60) for w in (a, b) if w is not None]
    starts, ends = read_log(log)
    a_starts = [s for s in starts if s[1] == "machine-a"]
    b_starts = {s[0]: s[2] for s in starts if s[1] == "machine-b"}
    if len(a_starts) != TASKS:
        problems.append(f"machine-a started {len(a_starts)} commands, not {TASKS}: {a_starts}")
    if [e for e in ends if e[1] == "machine-a"]:
        problems.append("a command of machine-a ran to its end")
    for count, when in died.items():
        if count in b_starts and b_starts[count] <= when:
            problems.append(f"task {count} ran on both at once: machine-a's command ended "
                            f"{when - cut:.2f} s after the cut, machine-b's began "
                            f"{b_starts[count] - cut:.2f} s after it")
    if len(died) != TASKS:
        problems.append(f"machine-a's commands still ran: {set(a_pids.values()) - set(died)}")
    first = min(b_starts.values(), default=cut) - cut
    if b_starts and first < RECLAIM_AFTER - 1:
        problems.append(f"taken back {first:.2f} s after the cut, before --reclaim-after")
    for count in range(500, 500 + TASKS):
        if sorted(e[0] for e in ends).count(count) != 1:
            problems.append(f"task {count} ended {sorted(e[0] for e in ends).count(count)} times")
    claimed = os.path.join(served, "claimed")
    running = os.path.join(claimed, ".running")
    left = [os.path.join(o, n) for o in os.listdir(running)
            for n in os.listdir(os.path.join(running, o)) if "~" in n]
    if left or os.listdir(os.path.join(claimed, "failed")) or os.listdir(folder):
        problems.append(f"left: in progress {left}, failed "
                        f"{os.listdir(os.path.join(claimed, 'failed'))}, waiting {os.listdir(folder)}")
    if b"took back 4 tasks" not in open(b_err.name, "rb").read():
        problems.append(f"machine-b said {open(b_err.name, 'rb').read()[-300:]!r}")
    if codes != [0, 0]:
        problems.append(f"exit codes {codes}")
    print(f"    machine-a's commands ended {max(died.values(), default=cut) - cut:.1f} s after "
          f"the cut, machine-b began {first:.1f} s after it; machine-a noticed "
          f"{back:.1f} s after the heal")
    for who, err in (("machine-a", a_err), ("machine-b", b_err)):
        for line in open(err.name, "rb").read().decode(errors="replace").splitlines()[:8]:
            print(f"    {who}: {line}")
    checks.expect("a consumer cut off: its commands end before its tasks are taken back "
                  "by another machine's after --reclaim-after; back, it notices it lost "
                  "them, and each task is done once", problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if shutil.which("unshare") is None:
        print("SKIPPED: unshare is not installed")
        return SKIPPED
    checks = Checks()
    try:
        share = Share(2)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    try:
        reclaim([args.taskdrop], share, checks)
    finally:
        share.close()
    return 0 if checks.failed == 0 and checks.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
