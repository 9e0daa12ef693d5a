#!/usr/bin/env python3
"""The systemd unit for real: a Debian 12 guest booted in systemd-nspawn
(systemd as its init, no network), the amd64 packages installed and the
README's systemd steps run as written, then the unit through its life
(service_job.py, in the guest, records what happened; the checks here).

  taskdrop_service_guest_test.py --cache DIR --debs DIR --readme README.md

Checks: the steps leave a running service that said READY and a status
line; tasks saved by a member of the group are claimed and in the journal,
each once; a reload keeps the process; a watch frozen with SIGSTOP is
killed by the watchdog and restarted, and what was saved meanwhile is
taken once; a stop ends with result success and the summary in the
journal; `exec =` runs each task once as the dynamic user, which may write
its `writable =` folder and nothing outside the declared paths; `user =`
runs it as that user; the generator says at daemon-reload which settings
cannot work.
"""
import argparse
import collections
import glob
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import guest  # noqa: E402
from checks import Checks, Skip, run_case  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def readme_steps(readme):
    """The first sh block of the README's systemd section, as written."""
    text = open(readme).read()
    section = text[text.index("\n### systemd\n"):]
    m = re.search(r"```sh\n(.*?)```", section, re.S)
    if not m:
        raise RuntimeError("no sh block in the README's systemd section")
    return m.group(1)


def taken_once(journal, names):
    """Problems unless each name is in the journal's JSON lines once."""
    seen = collections.Counter()
    for line in journal.splitlines():
        if line.startswith("{"):
            try:
                seen[os.path.basename(json.loads(line)["file"])] += 1
            except (ValueError, KeyError):
                pass
    return [f"{n} in the journal {seen[n]} times" for n in names if seen[n] != 1]


def judge(checks, facts):
    r = facts.get("readme", {})
    steps, state = r.get("steps", {}), r.get("state", {})
    problems = []
    if steps.get("rc") != 0:
        problems.append(f"the steps exit {steps.get('rc')}: {steps.get('err', '')[-1500:]}")
    if state.get("ActiveState") != "active" or state.get("SubState") != "running":
        problems.append(f"the unit is {state}")
    if not state.get("StatusText", "").startswith("taken "):
        problems.append(f"no status line: {state.get('StatusText')!r}")
    if "watching /srv/tasks/in (lease); claiming into /srv/tasks/taken" not in \
            r.get("journal", ""):
        problems.append(f"no startup line in the journal: {r.get('journal', '')[-800:]!r}")
    if 'ReadWritePaths="-/srv/tasks"' not in r.get("dropin", ""):
        problems.append(f"the folders are not writable as one: {r.get('dropin', '')[-600:]}")
    checks.expect("the README's steps leave a running service that said READY and its "
                  "status", problems)

    t = facts.get("tasks", {})
    problems = [f"saved {len(t.get('names', []))} of 5: {facts.get('save_failures')}"] \
        if len(t.get("names", [])) != 5 else []
    problems += [f"{n} not in the claim folder" for n in t.get("names", [])
                 if n not in t.get("taken", [])]
    problems += taken_once(t.get("journal", ""), t.get("names", []))
    checks.expect("tasks saved by a member of the group are claimed, each in the journal "
                  "once", problems)

    rl = facts.get("reload", {})
    problems = []
    if rl.get("reload", {}).get("rc") != 0:
        problems.append(f"reload: {rl.get('reload')}")
    if rl.get("before", {}).get("MainPID") != rl.get("after", {}).get("MainPID") or \
            rl.get("after", {}).get("SubState") != "running":
        problems.append(f"before {rl.get('before')}, after {rl.get('after')}")
    problems += [f"{n} not taken after the reload" for n in rl.get("names", [])
                 if n not in rl.get("taken", [])]
    if len(rl.get("names", [])) != 3:
        problems.append(f"saved {rl.get('names')}")
    checks.expect("systemctl reload keeps the process running, and it takes tasks", problems)

    w = facts.get("watchdog", {})
    problems = []
    restarted = w.get("restarted") or {}
    if not restarted:
        problems.append(f"not restarted within 60 s: {w.get('manager', '')[-1500:]}")
    if "Watchdog timeout" not in w.get("manager", ""):
        problems.append(f"systemd did not say the watchdog fired: {w.get('manager', '')[-800:]}")
    if len(w.get("names", [])) != 5:
        problems.append(f"saved {w.get('names')}")
    problems += [f"{n} not taken after the restart" for n in w.get("names", [])
                 if n not in w.get("taken", [])]
    problems += [f"{n} still waiting" for n in w.get("waiting", [])]
    every = facts.get("tasks", {}).get("names", []) + rl.get("names", []) + w.get("names", [])
    problems += taken_once(w.get("journal", ""), every)
    checks.expect("a watch frozen with SIGSTOP is killed by the watchdog and restarted; what "
                  "was saved meanwhile is taken once", problems)
    if restarted:
        print(f"    watchdog: restarted {w.get('seconds', 0):.1f} s after the freeze "
              f"(WatchdogSec=4)")

    s = facts.get("stop", {})
    problems = []
    if s.get("stop", {}).get("rc") != 0 or s.get("state", {}).get("Result") != "success" or \
            s.get("state", {}).get("ActiveState") != "inactive":
        problems.append(f"stop: {s.get('stop')}, then {s.get('state')}")
    if not re.search(r"\d+ taken, \d+ abandoned, \d+ errors", s.get("journal", "")):
        problems.append(f"no summary in the journal: {s.get('journal', '')[-600:]!r}")
    checks.expect("systemctl stop ends with result success and the summary in the journal",
                  problems)

    e = facts.get("exec", {})
    problems = []
    done = [line.split() for line in (e.get("done") or "").splitlines()]
    # The command gets the task under its name in progress (NAME~ATTEMPT).
    runs = collections.Counter(d[2].split("~")[0] for d in done if len(d) == 3)
    if len(e.get("names", [])) != 6:
        problems.append(f"saved {e.get('names')}")
    problems += [f"{n} run {runs[n]} times" for n in e.get("names", []) if runs[n] != 1]
    uids = {d[0] for d in done if len(d) == 3}
    if not uids or uids != {e.get("uid")} or "0" in uids:
        problems.append(f"run as {uids}, watch ran as {e.get('uid')!r}")
    checks.expect("exec = runs each task once as the dynamic user, writing its writable = "
                  "folder", problems)
    problems = []
    denied = e.get("denied") or ""
    if "wrote" in denied or e.get("elsewhere") or e.get("etc_written"):
        problems.append(f"the sandbox let it write: {denied!r} {e.get('elsewhere')}")
    if denied.count("Read-only file system") < 2 * len(e.get("names", [])):
        problems.append(f"not refused as read-only: {denied[:600]!r}")
    checks.expect("the sandbox denies writing outside the declared paths (a folder anyone "
                  "may write, /etc)", problems)

    u = facts.get("user", {})
    problems = []
    if u.get("user") != "taskdrop":
        problems.append(f"runs as {u.get('user')!r}: {u.get('start')} {u.get('journal', '')}")
    problems += [f"{n} not taken" for n in u.get("names", []) if n not in u.get("taken", [])]
    if len(u.get("names", [])) != 3:
        problems.append(f"saved {u.get('names')}")
    problems += taken_once(u.get("journal", ""), u.get("names", []))
    checks.expect("user = runs it as that user, and it takes tasks", problems)

    f = facts.get("refused", {})
    problems = []
    lines = f.get("lines", "")
    if "apart.conf: the folders and the claim (and failed) folder have no folder in " \
            "common but /" not in lines:
        problems.append(f"no line for folders apart: {lines[-1500:]!r}")
    if "/srv/split/taken and /srv/split/in are on different file systems" not in lines:
        problems.append(f"no line for two file systems: {lines[-1500:]!r}")
    if "is on another file system" not in f.get("split_journal", ""):
        problems.append(f"watch did not refuse the split folders: {f.get('split_journal')!r}")
    checks.expect("daemon-reload says which settings cannot work, in the journal", problems)


def case(checks, root, args):
    reason = guest.nspawn_reason()
    if reason:
        raise Skip(reason)
    debs = sorted(glob.glob(os.path.join(args.debs, "*_amd64.deb")))
    want = [d for d in debs if os.path.basename(d).startswith(("libtaskdrop1_", "taskdrop_"))]
    if len(want) != 2:
        raise RuntimeError(f"no libtaskdrop1 and taskdrop packages in {args.debs}")
    image = guest.Image(args.cache)
    took = image.build()
    if took:
        print(f"built the guest in {took:.0f} s")
    files = [(d, f"src/build/packages/{os.path.basename(d)}") for d in want]
    job = guest.Job(root, open(os.path.join(HERE, "service_job.py")).read(), files)
    with open(job.path("readme_steps.sh"), "w") as f:
        f.write(readme_steps(args.readme))
    reaper = guest.Reaper()
    reaper.tell(f"root {root}")
    try:
        status = guest.boot_nspawn(image, job, timeout=420, reaper=reaper)
        print(f"guest ran {job.seconds:.1f} s, exit {status}")
        if status != 0:
            print(job.output[-3000:])
        try:
            facts = json.load(open(job.path("facts.json")))
        except (OSError, ValueError):
            checks.expect("the guest recorded its facts", [job.output[-3000:]])
            return
        if args.facts:
            with open(args.facts, "w") as f:
                json.dump(facts, f, indent=1)
        judge(checks, facts)
        if checks.failed:
            print("facts:", json.dumps(facts, indent=1)[:12000])
    finally:
        reaper.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--debs", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--facts", help="where to keep what the guest recorded (to look at)")
    args = ap.parse_args()
    return run_case(lambda checks, root: case(checks, root, args), "taskdrop-guest-")


if __name__ == "__main__":
    sys.exit(main())
