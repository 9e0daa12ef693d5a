#!/usr/bin/env python3
"""A share suite ended from outside, as ctest's time-out ends it (its
driver alone killed, SIGKILL): its reaper still takes everything down, the
suite's folder in the temporary folder too (SSH keys, the served folder,
the mount points), and the processes that outlived the driver and were at
work in that folder.

share_reaper_test.py     (as root; exits 77 where shares cannot be made)
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
SKIPPED = 77

# The driver: a share with one client, a writer in the client's namespace
# through its mount, and a process of the driver's own that writes into the
# suite's folder; then it waits to be killed.
DRIVER = r"""
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from checks import Skip
import shares
try:
    share = shares.Share(clients=1)
except Skip as why:
    print("skip", why, flush=True)
    sys.exit(0)
point = share.mount("c0", "writer")
subprocess.Popen(share.net.enter("c0", ["sh", "-c",
    'while :; do date > "$0/in-mount"; sleep 0.05; done', point]))
held = os.path.join(share.root, "held")
subprocess.Popen(["sh", "-c",
    'mkdir -p "$0"; exec 3>"$0/open"; while :; do mkdir -p "$0"; date > "$0/again"; sleep 0.05; done', held])
time.sleep(1)
print("root", share.root, flush=True)
print("netns", " ".join(share.net.ns(h) for h in ["srv"] + share.clients), flush=True)
time.sleep(600)
"""


def main():
    if os.geteuid() != 0:
        print("skipped: the share needs root")
        return SKIPPED
    driver = subprocess.Popen([sys.executable, "-c", DRIVER, SUPPORT], stdout=subprocess.PIPE,
                              text=True)
    told = {}
    for line in driver.stdout:
        kind, _, value = line.strip().partition(" ")
        told[kind] = value
        if kind == "skip" or "netns" in told:
            break
    if "skip" in told or "netns" not in told:
        driver.kill()
        driver.wait()
        print(f"skipped: {told.get('skip', 'the driver made no share')}")
        return SKIPPED
    root, namespaces = told["root"], told["netns"].split()
    driver.kill()  # the driver alone, as ctest's time-out does
    driver.wait()
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True,
                                text=True).stdout.split()
        left = [ns for ns in namespaces if ns in listed]
        if not os.path.lexists(root) and not left:
            break
        time.sleep(0.5)
    problems = []
    if os.path.lexists(root):
        problems.append(f"{root} is left: {sorted(os.listdir(root))}")
        subprocess.run(["rm", "-rf", root])
    if left:
        problems.append(f"namespaces left: {left}")
    if problems:
        print("FAILED: a share suite killed from outside leaves", "; ".join(problems))
        print("share reaper: 0 passed, 1 failed")
        return 1
    print("passed: a share suite killed from outside leaves no folder, namespace or process")
    print("share reaper: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
