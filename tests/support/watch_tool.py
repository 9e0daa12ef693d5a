"""The taskdrop command's watch as the Python suites drive it, and what
they share about the task files its writers leave and the JSON it prints."""
import argparse
import json
import shutil
import signal
import sys
import tempfile

from checks import Checks, Skip
from probe_host import Host

SKIPPED = 77


def task_name(count):
    return f"task_{count:014d}.dat"


def storm_text(call_id, length):
    rest = "ab\r\ncd"
    head = "ab;\r\ncd"[:length]
    return head + "".join(rest[(call_id + i) % 6] for i in range(len(head), length))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def readings(obj):
    """The field readings that an emitted object offers (one, or the splits
    of an ambiguous line)."""
    if "fields" in obj:
        return [obj["fields"]]
    return [s.get("fields", s) for s in obj.get("splits", [])]


def is_task(obj):
    return "error" not in obj and bool(readings(obj))


class Tool:
    def __init__(self, args):
        self.exe, self.wine = args.taskdrop, args.wine
        self.host = Host(args.probe, args.library, args.wine)

    def path(self, p):
        return self.host.path(p)

    def watch(self, *args):
        cmd = [self.exe, "watch", *args]
        return [self.wine, *cmd] if self.wine else cmd

    def native(self, p):
        """A path the tool printed, as this side sees it."""
        if self.wine and p[:2].upper() == "Z:":
            return p[2:].replace("\\", "/")
        return p


def parse_lines(text, problems, where):
    out = []
    for line in text.splitlines():
        if not line.strip():
            continue
        try:
            out.append(json.loads(line))
        except ValueError:
            problems.append(f"{where}: not JSON: {line[:200]!r}")
    return out


def stop_consumers(consumers, outs):
    """Ends each consumer with SIGTERM (it prints what it took first) and
    gives back what each printed: (standard output, standard error)."""
    outputs = []
    for c, (out, err) in zip(consumers, outs):
        c.send_signal(signal.SIGTERM)
        c.wait(60)
        out.seek(0)
        err.seek(0)
        outputs.append((out.read().decode("utf-8", "replace"), err.read().decode()))
        out.close()
        err.close()
    return outputs


def written_calls(logs, problems):
    """The storm writers' calls that returned 0, with their text lengths;
    a result other than 0 or 1 is a problem."""
    written = {}
    for log in logs:
        for row in open(log):
            call_id, result, length = (int(v) for v in row.split())
            if result == 0:
                written[call_id] = length
            elif result != 1:
                problems.append(f"call {call_id} returned {result}")
    return written


def run_case(cases, prefix):
    """The command line of a suite of watch's cases (--taskdrop TOOL --probe
    PROBE_HOST --library LIBRARY [--wine RUNNER] CASE): runs the case in a
    scratch folder; the exit code: 0 when every check passed, 1 when one
    failed, 77 when the case cannot run here."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--library")
    ap.add_argument("--wine")
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--calls", type=int, default=15)
    ap.add_argument("case", choices=sorted(cases))
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = Checks()
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        cases[args.case](Tool(args), args, checks, root)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0 if checks.failed == 0 and checks.passed > 0 else 1
