#!/usr/bin/env python3
"""`taskdrop watch --claim` on a network share: writers on some sshfs
clients, three consumers on others, every check on the server's side.

  consumer_share_test.py --taskdrop TOOL --probe PROBE_HOST --library LIBRARY
                         [--processes N] [--threads N] [--calls N]

Exits 0 when every check passed, 1 when one failed, 77 (skipped) when this
machine cannot serve or mount a share, saying why.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, Skip, run_all  # noqa: E402
from shares import Share  # noqa: E402
from watch_tool import (Tool, is_task, parse_lines, readings, stop_consumers,  # noqa: E402
                        storm_text, task_name, write, written_calls)

SKIPPED = 77


def share_storm(tool, args, share, checks):
    served = os.path.join(share.served, "tasks")
    os.mkdir(served)
    os.mkdir(os.path.join(share.served, "claimed"))
    leftovers = [task_name(41), task_name(42)]
    write(os.path.join(served, leftovers[0]), "")
    write(os.path.join(served, leftovers[1]), "42;a;b;0.50000;")
    writer_mounts, consumer_mounts = share.mounts[:2], share.mounts[1:]
    outs, consumers = [], []
    for n in range(3):
        mount = consumer_mounts[n % len(consumer_mounts)]
        out = open(os.path.join(share.root, f"consumer-{n}.out"), "w+b")
        err = open(os.path.join(share.root, f"consumer-{n}.err"), "w+b")
        outs.append((out, err))
        consumers.append(subprocess.Popen(
            tool.watch(os.path.join(mount, "tasks"), "--claim",
                       os.path.join(mount, "claimed"), "--json", "--abandon", "3",
                       "--settle", str(args.settle), "--interval", "200"),
            stdout=out, stderr=err))
    logs, writers = [], []
    for p in range(args.processes):
        mount = writer_mounts[p % len(writer_mounts)]
        log = os.path.join(share.root, f"storm-{p}.log")
        logs.append(log)
        writers.append(tool.host.command(
            "storm", tool.host.library, os.path.join(mount, "tasks"), str(p),
            str(args.threads), str(args.calls), log))
    problems = []
    started = time.monotonic()
    try:
        codes = run_all(writers, 300)
        problems += [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c]
        written_at = time.monotonic()
        deadline = written_at + 90
        while time.monotonic() < deadline and os.listdir(served):
            time.sleep(0.1)
        drained = time.monotonic()
        if os.listdir(served):
            problems.append(f"{len(os.listdir(served))} files never taken")
    finally:
        outputs = stop_consumers(consumers, outs)
    written = written_calls(logs, problems)
    emitted, abandoned = {}, {}
    for n, (out, err) in enumerate(outputs):
        if err.strip():
            problems.append(f"consumer {n} said: {err.strip()[:300]}")
        for obj in parse_lines(out, problems, f"consumer {n}"):
            if is_task(obj):
                emitted.setdefault(readings(obj)[0]["Field1"], []).append(obj)
            elif "abandoned" in obj.get("error", ""):
                abandoned.setdefault(os.path.basename(obj["file"]), []).append(obj)
            else:
                problems.append(f"consumer {n} reported {obj}")
    # On the server's side: every written call once in claimed/, whole.
    claimed = os.path.join(share.served, "claimed")
    on_server = {}
    for leaf in os.listdir(claimed):
        path = os.path.join(claimed, leaf)
        if os.path.isdir(path):
            continue
        with open(path, "rb") as f:
            content = f.read().decode()
        call_id = int(content.split(";", 1)[0]) if content[:1].isdigit() else None
        on_server.setdefault(call_id, []).append((leaf, content))
    for call_id, length in written.items():
        want = (f"{call_id};{call_id};{storm_text(call_id, length)};0.50000;"
                f"-1.00000000000000005E300;1E18;-0.063;{call_id // 1000000};"
                f"n;\r\n{call_id}\r\n")
        files = on_server.get(call_id, [])
        if len(files) != 1:
            problems.append(f"call {call_id}: {len(files)} files in claimed/")
        elif files[0][1] != want:
            problems.append(f"call {call_id}: claimed file is not its whole line")
        got = emitted.get(call_id, [])
        if len(got) != 1:
            problems.append(f"call {call_id} emitted {len(got)} times")
        elif not any(r["Field3"] == storm_text(call_id, length) and
                     r["Field9"] == f"n;\r\n{call_id}" for r in readings(got[0])):
            problems.append(f"call {call_id}: emitted fields differ (partial?)")
    for call_id in set(emitted) - set(written):
        problems.append(f"{call_id} emitted but its call did not return 0")
    for leaf in leftovers:
        if len(abandoned.get(leaf, [])) != 1:
            problems.append(f"leftover {leaf} reported {len(abandoned.get(leaf, []))} times")
        if not os.path.exists(os.path.join(claimed, "abandoned", leaf)):
            problems.append(f"leftover {leaf} not in abandoned/ on the server")
    if len(written) < 50:
        problems.append(f"only {len(written)} calls wrote a file")
    rate = len(written) / max(drained - started, 1e-3)
    print(f"    {len(written)} written through {len(writer_mounts)} clients, taken by 3 "
          f"consumers on {len(consumer_mounts)} others: drained "
          f"{drained - written_at:.1f} s after the last call, {rate:.0f} tasks/s overall")
    checks.expect("share: each written task emitted once, whole, across clients; "
                  "leftovers abandoned once", problems)


def share_drain(tool, args, share, checks, files=2000):
    """The rate on the share: files already there, taken by one consumer
    through one client (after the settle time, which --once waits once)."""
    served = os.path.join(share.served, "drain")
    os.mkdir(served)
    for i in range(files):
        write(os.path.join(served, task_name(1000000 + i)),
              f"{i};alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n")
    mount = share.mounts[-1]
    start = time.monotonic()
    r = subprocess.run(tool.watch(os.path.join(mount, "drain"), "--claim",
                                  os.path.join(mount, "drained"), "--once", "--json",
                                  "--settle", "1000"),
                       capture_output=True, timeout=600)
    took = time.monotonic() - start - 1.0
    problems = []
    taken = sum(1 for line in r.stdout.splitlines() if b'"fields"' in line)
    if r.returncode != 0 or taken != files or os.listdir(served):
        problems.append(f"exit {r.returncode}, {taken} of {files} taken, "
                        f"{len(os.listdir(served))} left: {r.stderr[:300]!r}")
    print(f"    drain through sshfs: {files} files in {took:.2f} s after settling, "
          f"{files / max(took, 1e-3):.0f} files/s")
    checks.expect("share: a folder drained by one consumer", problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--processes", type=int, default=2)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--settle", type=int, default=2000)
    args = ap.parse_args()
    args.wine = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = Checks()
    try:
        share = Share(3)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    try:
        share_storm(Tool(args), args, share, checks)
        share_drain(Tool(args), args, share, checks)
    finally:
        share.close()
    return 0 if checks.failed == 0 and checks.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
