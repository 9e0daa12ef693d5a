#!/usr/bin/env python3
"""Task files over the Linux kernel's SMB and NFS clients, in a Debian 12
guest booted in QEMU (a kernel of its own with cifs, NFS and knfsd; no
network interface): Samba and knfsd each serve a folder on 127.0.0.1, and
the guest mounts each several times, each mount a client of its own
(SMB 3.1.1 and 2.1 with cache=strict and cache=none, nosharesock; NFS v3
and v4.2, default and noac, nosharecache). shares_job.py runs the phases in
the guest and records them; the checks are here.

  taskdrop_shares_guest_test.py --cache DIR --taskdrop TOOL --probe PROBE_HOST
                                --library LIBRARY [--only PHASE,...] [--keep DIR]

Checks: writers (probe_host through the built library) through every kind
of mount, under load and with the share's port dropped for 6 s: one winner
per name (every call that returned 0 has its whole line in a file of its
own on the server, no call returned 2), and whatever a create that failed
or could not be known left is an empty file that consumers set aside as
abandoned, never hand on. Consumers (the built taskdrop watch --json
--claim): on the Samba server's folder (a lease: exact), on the knfsd
server's folder (what its lease tells is measured), on an SMB client mount
and on an NFS client mount: every call that returned 0 printed once,
whole, none left waiting; on a client, not waiting two settle times. Which
client refuses a rename onto a name another client made, and which links.
Pace: writers' and consumers' rates and their ratio, printed.
"""
import argparse
import collections
import hashlib
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import guest  # noqa: E402
from checks import Skip, run_case  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SMB = ["smb311-strict", "smb311-none", "smb21-strict", "smb21-none"]
NFS = ["nfs3", "nfs3-noac", "nfs42", "nfs42-noac"]
SETTLE = 20000  # watch's default, as users run it

PLAN = [
    {"name": "operations", "what": "operations"},
    {"name": "smb-writers", "what": "writers", "kind": "cifs", "mounts": SMB, "seconds": 8,
     "threads": 3},
    {"name": "nfs-writers", "what": "writers", "kind": "nfs", "mounts": NFS, "seconds": 8,
     "threads": 3},
    {"name": "smb-cut", "what": "writers", "kind": "cifs", "threads": 4, "seconds": 16,
     "mounts": ["smb311-strict", "smb21-strict", "smb311-none"], "cut": [4, 6]},
    {"name": "nfs-cut", "what": "writers", "kind": "nfs", "threads": 4, "seconds": 16,
     "mounts": ["nfs3", "nfs42", "nfs42-noac"], "cut": [4, 6]},
    {"name": "samba-server", "what": "consumer", "kind": "cifs", "where": "server",
     "writers": ["smb311-strict", "smb21-none"], "mode": "storm", "threads": 4, "calls": 8,
     "watch": ["--interval", "200"]},
    {"name": "knfsd-server-lease", "what": "consumer", "kind": "nfs", "where": "server",
     "writers": ["nfs3", "nfs42"], "mode": "storm", "threads": 4, "calls": 8,
     "watch": ["--interval", "200"]},
    {"name": "knfsd-server-settled", "what": "consumer", "kind": "nfs", "where": "server",
     "writers": ["nfs3", "nfs42"], "mode": "storm", "threads": 4, "calls": 8,
     "watch": ["--share", "--settle", "2000", "--interval", "200"]},
    # As the consumer that left tasks waiting ran: two writing mounts, a
    # third for watch with its default settle time.
    {"name": "smb-client", "what": "consumer", "kind": "cifs", "where": "smb311-consumer",
     "writers": ["smb311-strict", "smb311-none"], "mode": "storm", "threads": 2, "calls": 20,
     "watch": [], "drain": 120, "check_listing": True},
    {"name": "nfs-client", "what": "consumer", "kind": "nfs", "where": "nfs42-consumer",
     "writers": ["nfs3", "nfs42"], "mode": "storm", "threads": 2, "calls": 20,
     "watch": [], "drain": 120},
    # Pace, as the share bench measures it: writers for 10 s, the consumer
    # settling 2 s where it settles.
    {"name": "pace-samba-server", "what": "consumer", "kind": "cifs", "where": "server",
     "writers": ["smb311-strict", "smb311-none"], "mode": "contend", "threads": 4,
     "calls": "10s", "watch": ["--interval", "200"], "drain": 90},
    {"name": "pace-smb-client", "what": "consumer", "kind": "cifs", "where": "smb311-consumer",
     "writers": ["smb311-strict", "smb311-none"], "mode": "contend", "threads": 4,
     "calls": "10s", "watch": ["--settle", "2000", "--interval", "200"], "drain": 90},
    {"name": "pace-knfsd-server", "what": "consumer", "kind": "nfs", "where": "server",
     "writers": ["nfs3", "nfs42"], "mode": "contend", "threads": 4, "calls": "10s",
     "watch": ["--share", "--settle", "2000", "--interval", "200"], "drain": 90},
    {"name": "pace-nfs-client", "what": "consumer", "kind": "nfs", "where": "nfs42-consumer",
     "writers": ["nfs3", "nfs42"], "mode": "contend", "threads": 4, "calls": "10s",
     "watch": ["--settle", "2000", "--interval", "200"], "drain": 90},
    # A writer stopped in the middle of a 32 MiB text for 6 s, the consumer
    # on the server with its lease.
    {"name": "stall-samba", "what": "stall", "kind": "cifs", "mount": "smb311-strict",
     "megabytes": 32, "stall": 6},
    {"name": "stall-knfsd-v3", "what": "stall", "kind": "nfs", "mount": "nfs3",
     "megabytes": 32, "stall": 6},
    {"name": "stall-knfsd-v42", "what": "stall", "kind": "nfs", "mount": "nfs42",
     "megabytes": 32, "stall": 6},
    {"name": "leftovers", "what": "leftovers"},
]


def storm_text(call_id, length):
    rest = "ab\r\ncd"
    head = "ab;\r\ncd"[:length]
    return head + "".join(rest[(call_id + i) % 6] for i in range(len(head), length))


def storm_line(call_id, length):
    return (f"{call_id};{call_id};{storm_text(call_id, length)};0.50000;"
            f"-1.00000000000000005E300;1E18;-0.063;{call_id // 1000000};n;\r\n{call_id}\r\n")


def contend_line(call_id):
    return f"{call_id};{call_id};x;0.50000;-0.50000;0.00000;0.000;{call_id // 1000000};y\r\n"


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def calls(phase, mode):
    """{id: (result, length or None)} from the writers' logs, and the
    problems in them."""
    found, problems = {}, []
    for n, log in enumerate(phase.get("logs", [])):
        for row in log.splitlines():
            words = row.split()
            if mode == "storm":
                found[int(words[0])] = (int(words[1]), int(words[2]))
            else:
                found[int(words[0])] = (int(words[1]), None)
    for n, code in enumerate(phase.get("codes", [])):
        if code != 0:
            problems.append(f"writer {n} exited {code}: {phase['errs'][n]}")
    return found, problems


def expected(call_id, length, mode):
    return storm_line(call_id, length) if mode == "storm" else contend_line(call_id)


def by_id(files):
    """The files of a summary by the id their line begins with."""
    out = collections.defaultdict(list)
    for leaf, f in files.items():
        head = f["head"].split(";", 1)[0]
        out[int(head) if head.isdigit() else None].append((leaf, f))
    return out


def one_winner(found, files, mode):
    """Every call that returned 0 has its whole line in a file of its own;
    any other file is empty or a beginning of a line of a call that did not
    return 0 (a leftover). Returns the problems and the leftovers."""
    problems, leftovers = [], []
    files_by_id = by_id(files)
    for call_id, (result, length) in found.items():
        mine = files_by_id.get(call_id, [])
        if result == 0:
            if len(mine) != 1:
                problems.append(f"call {call_id} returned 0 and has {len(mine)} files")
            elif mine[0][1]["sha256"] != digest(expected(call_id, length, mode)):
                problems.append(f"call {call_id} returned 0; its file is not its whole line "
                                f"({mine[0][1]['size']} bytes)")
        elif result not in (1, 2):
            problems.append(f"call {call_id} returned {result}")
    for call_id, mine in files_by_id.items():
        if call_id is not None and found.get(call_id, (0,))[0] == 0:
            continue
        for leaf, f in mine:
            if call_id is not None and call_id not in found:
                problems.append(f"{leaf} holds call {call_id}, which no writer made")
            elif f["size"] and call_id is not None and not expected(
                    call_id, found[call_id][1] or 0, mode).startswith(f["head"][:f["size"]]):
                problems.append(f"{leaf} is no beginning of a line: {f['head']!r}")
            leftovers.append(leaf)
    return problems, leftovers


def parse(printed, problems, where):
    objs = []
    for line in printed.splitlines():
        if line.strip():
            try:
                objs.append(json.loads(line))
            except ValueError:
                problems.append(f"{where}: not JSON: {line[:200]!r}")
    return objs


def readings(obj):
    if "fields" in obj:
        return [obj["fields"]]
    return [s.get("fields", s) for s in obj.get("splits", [])]


def whole(obj, call_id, length, mode):
    for r in readings(obj):
        if mode == "storm" and r.get("Field3") == storm_text(call_id, length) and \
                r.get("Field9") == f"n;\r\n{call_id}":
            return True
        if mode == "contend" and r.get("Field2") == str(call_id) and r.get("Field9") == "y":
            return True
    return False


def consumed(found, printed, mode, problems, where, partial_ok=False):
    """Every call that returned 0 printed once, whole; nothing else printed
    as a task. Returns the printed tasks by id, how each was known complete
    and how many were partial."""
    tasks, kinds, partial = collections.defaultdict(list), collections.Counter(), 0
    for obj in parse(printed, problems, where):
        if "error" in obj:
            if "abandoned" not in obj["error"]:
                problems.append(f"{where} reported {str(obj)[:300]}")
            kinds["abandoned"] += 1
            continue
        rs = readings(obj)
        call_id = rs[0].get("Field1") if rs else None
        tasks[call_id].append(obj)
        kinds[obj.get("complete")] += 1
    for call_id, (result, length) in found.items():
        got = tasks.get(call_id, [])
        if result != 0:
            if got:
                problems.append(f"{where}: call {call_id} returned {result} and was printed")
            continue
        if len(got) != 1:
            problems.append(f"{where}: call {call_id} printed {len(got)} times")
        elif not whole(got[0], call_id, length, mode):
            partial += 1
            if not partial_ok:
                problems.append(f"{where}: call {call_id} printed partial")
    for call_id in set(tasks) - set(found):
        problems.append(f"{where}: printed {call_id}, which no call wrote")
    return tasks, kinds, partial


def judge_operations(checks, ops):
    problems = []
    for mount, r in ops.items():
        if mount == "phase_seconds":
            continue
        print(f"    {mount}: rename-no-replace onto a free name {r['noreplace_onto_free']}, "
              f"onto another client's name {r['noreplace_onto_taken']}; link onto a free "
              f"name {r['link_onto_free']}, onto another client's name {r['link_onto_taken']}")
        if r["taken_kept"] != ["other", "other"]:
            problems.append(f"{mount}: another client's file was replaced: {r}")
        refuses = r["noreplace_onto_taken"] == "EEXIST" and r["noreplace_onto_free"] == "moved"
        links = r["link_onto_free"] == "linked" and r["link_onto_taken"] == "EEXIST"
        if not (refuses or links):
            problems.append(f"{mount}: neither rename-no-replace nor link claims without "
                            f"replacing: {r}")
    checks.expect("each client claims without replacing (rename-no-replace or link), and "
                  "never replaced another client's file", problems)


def rate_line(phase, found, tasks):
    zero = [i for i, (r, _) in found.items() if r == 0]
    wrote_for = max(phase["wrote_for"], 1e-3)
    during = phase["printed_by_stop"] / wrote_for
    writers = len(zero) / wrote_for
    mtimes = {os.path.basename(leaf): f["mtime"] for leaf, f in phase["taken"].items()}
    latencies = []
    for at, line in zip(phase.get("printed_at", []), phase["printed"].splitlines()):
        try:
            leaf = os.path.basename(json.loads(line)["file"])
        except (ValueError, KeyError):
            continue
        if leaf in mtimes:
            latencies.append(at - mtimes[leaf])
    latencies.sort()
    p50 = statistics.median(latencies) if latencies else float("nan")
    p99 = latencies[int(len(latencies) * 0.99) - 1] if latencies else float("nan")
    backlog = (len(zero) - phase["printed_by_stop"]) / writers if writers else 0
    return {"written": len(zero), "writers_per_s": writers, "consumer_per_s": during,
            "ratio": during / writers if writers else 0, "backlog_s": backlog,
            "p50": p50, "p99": p99, "drained_after": phase["drained_after"]}


def judge_phase(checks, name, phase, plan):
    if "failed" in phase:
        checks.expect(name, [f"the phase failed in the guest: {phase['failed']}"])
        return None
    if plan["what"] == "operations":
        judge_operations(checks, phase)
        return None
    if plan["what"] == "leftovers":
        problems = []
        for kind, r in phase.items():
            if kind == "phase_seconds":
                continue
            objs = parse(r["printed"], problems, kind)
            abandoned = sorted(os.path.basename(o["file"]) for o in objs
                               if "abandoned" in o.get("error", ""))
            if any("error" not in o for o in objs):
                problems.append(f"{kind}: a leftover was handed on: {r['printed'][:300]}")
            if abandoned != ["task_00000000000041.dat", "task_00000000000042.dat"]:
                problems.append(f"{kind}: abandoned {abandoned}: {r['printed'][:300]} "
                                f"{r['said'][-300:]}")
            if sorted(r["taken"]) != ["abandoned/task_00000000000041.dat",
                                      "abandoned/task_00000000000042.dat"] or r["waiting"]:
                problems.append(f"{kind}: taken {sorted(r['taken'])}, waiting {r['waiting']}")
        checks.expect("an empty file (an uncertain create's) and a beginning of a line, made "
                      "through a client, are set aside as abandoned, not handed on", problems)
        return None
    if plan["what"] == "stall":
        problems = []
        result = phase["result"].split()
        objs = parse(phase["printed"], problems, "the consumer")
        tasks = [o for o in objs if "error" not in o]
        lengths = [len(readings(o)[0].get("Field9", "")) for o in tasks if readings(o)]
        partial = sum(1 for n in lengths if n != phase["expected_field9"])
        print(f"    {name}: writer stopped at {phase['stopped_at_bytes']} bytes for "
              f"{plan['stall']} s, its call returned {result[:1]}; printed during the stall "
              f"{phase['printed_during_stall']}; printed {len(tasks)} "
              f"({partial} partial: Field9 of {lengths} bytes, whole "
              f"{phase['expected_field9']})")
        exact = plan["kind"] == "cifs"
        if len(tasks) > 1 or (result[:1] == ["0"] and exact and
                              (len(tasks) != 1 or partial)):
            problems.append(f"printed {lengths}: {phase['said'][-500:]}")
        what = "the lease waits for a stopped writer: its task printed once, whole" if exact \
            else "a stopped writer's task is printed at most once (what the lease tells is " \
            "measured)"
        checks.expect(f"{name}: {what}", problems)
        return None
    mode = plan.get("mode", "contend")
    found, problems = calls(phase, mode)
    results = collections.Counter(r for r, _ in found.values())
    zero = results[0]
    if plan["what"] == "writers":
        more, leftovers = one_winner(found, phase["server"], mode)
        problems += more
        if results[2]:
            problems.append(f"{results[2]} calls returned 2")
        if zero < 20:
            problems.append(f"only {zero} calls returned 0")
        d = phase["drain"]
        tasks, _, _ = consumed(found, d["printed"], mode, problems, "the server's consumer")
        set_aside = sorted(os.path.basename(k) for k in d["taken"] if k.startswith("abandoned/"))
        if sorted(leftovers) != set_aside:
            problems.append(f"leftovers {sorted(leftovers)}, set aside {set_aside}")
        if d["waiting"]:
            problems.append(f"left waiting after the drain: {d['waiting'][:5]}")
        cut = phase.get("cut")
        cut_text = f", cut for {cut[1]} s after {cut[0]} s: {phase['dropped']} packets " \
            "dropped" if cut else ""
        empty = sum(1 for k in leftovers if phase["server"][k]["size"] == 0)
        longest = max((int(row.split()[3]) for log in phase["logs"]
                       for row in log.splitlines()), default=0)
        print(f"    {name}: {len(found)} calls through {', '.join(plan['mounts'])} "
              f"({plan['threads']} threads each, {plan['seconds']} s{cut_text}): {zero} "
              f"returned 0, {results[1]} 1, {results[2]} 2; leftovers {len(leftovers)} "
              f"(empty {empty}); longest call {longest} ms")
        what = "with the share's port dropped for a while" if cut else "under load"
        checks.expect(f"{name}: writers through {len(plan['mounts'])} client mounts {what}: "
                      "one winner per name, every 0 whole on the server, no 2; leftovers "
                      "set aside by the server's consumer", problems)
        return None
    # Consumers.
    partial_ok = name == "knfsd-server-lease"
    tasks, kinds, partial = consumed(found, phase["printed"], mode, problems, "the consumer",
                                     partial_ok)
    if phase["still_waiting"]:
        problems.append(f"{len(phase['still_waiting'])} still waiting "
                        f"{phase['drained_after']:.0f} s after the writers stopped")
    if phase["exit"] not in (0, -15):
        problems.append(f"watch exited {phase['exit']}: {phase['said'][-500:]}")
    if zero < 10:
        problems.append(f"only {zero} calls returned 0")
    # Set aside is only what a call that did not return 0 left.
    for leaf, f in phase["taken"].items():
        head = f["head"].split(";", 1)[0]
        if leaf.startswith("abandoned/") and head.isdigit() and \
                found.get(int(head), (None,))[0] == 0:
            problems.append(f"{leaf}: call {head} returned 0, and its file was set aside")
    if plan["where"] == "server" and "--share" not in plan["watch"] and name != \
            "knfsd-server-lease" and set(kinds) - {"abandoned"} != {"lease"}:
        problems.append(f"not known by the lease: {dict(kinds)}")
    stats = rate_line(phase, found, tasks)
    settle = SETTLE if not plan["watch"] or "--settle" not in plan["watch"] else \
        int(plan["watch"][plan["watch"].index("--settle") + 1])
    settles = plan["where"] != "server" or "--share" in plan["watch"]
    # A late change of a file's time must not make it wait two settle times.
    if settles and settle >= 10000 and stats["p50"] > 1.6 * settle / 1000:
        problems.append(f"half the tasks waited more than {stats['p50']:.1f} s from their "
                        f"writer's close, with a settle time of {settle / 1000:.0f} s")
    listing = phase.get("listing_misses")
    print(f"    {name}: {stats['written']} written through {', '.join(plan['writers'])}, "
          f"consumer on {plan['where']} ({' '.join(plan['watch']) or 'defaults'}): "
          f"{stats['writers_per_s']:.0f}/s written, {stats['consumer_per_s']:.0f}/s taken "
          f"meanwhile, ratio {stats['ratio']:.2f}, backlog {stats['backlog_s']:.1f} s of "
          f"writing, latency p50 {stats['p50']:.2f} s p99 {stats['p99']:.2f} s, drained "
          f"{stats['drained_after']:.1f} s after the writers; known complete by "
          f"{dict(kinds)}{f'; {partial} printed partial' if partial_ok else ''}"
          f"{f'; client listings that missed a name: {listing}' if listing else ''}")
    if plan["mode"] == "storm":
        what = "every call that returned 0 printed once"
        what += "" if partial_ok else ", whole"
        checks.expect(f"{name}: {what}, none left waiting", problems)
    else:
        checks.expect(f"{name}: every call that returned 0 printed once, none left waiting",
                      problems)
    return stats


def case(checks, root, args):
    reason = guest.qemu_reason()
    if reason:
        raise Skip(reason)
    plan = [p for p in PLAN if not args.only or p["name"] in args.only.split(",")]
    image = guest.Image(args.cache)
    took = image.build()
    if took:
        print(f"built the guest in {took:.0f} s")
    library = os.path.realpath(args.library)
    files = [(args.probe, "bin/probe_host"), (args.taskdrop, "bin/taskdrop"),
             (library, "bin/libtaskdrop.so.1"), (library, "bin/libtaskdrop.so")]
    job = guest.Job(root, open(os.path.join(HERE, "shares_job.py")).read(), files)
    with open(job.path("plan.json"), "w") as f:
        json.dump(plan, f)
    reaper = guest.Reaper()
    reaper.tell(f"root {root}")
    try:
        status = guest.boot_qemu(image, job, timeout=1300, cpus=2, memory=1536, reaper=reaper)
        print(f"guest ran {job.seconds:.0f} s ({'KVM' if guest.kvm_works() else 'TCG'}), "
              f"exit {status}")
        print(job.output[-1500:])
        stats = {}
        for p in plan:
            path = job.path(f"out/{p['name']}.json")
            if not os.path.exists(path):
                checks.expect(p["name"], ["the guest recorded nothing"])
                continue
            phase = json.load(open(path))
            stats[p["name"]] = judge_phase(checks, p["name"], phase, p)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(os.path.join(args.keep, "stats.json"), "w") as f:
                json.dump(stats, f, indent=1)
            for p in plan:
                src = job.path(f"out/{p['name']}.json")
                if os.path.exists(src):
                    os.replace(src, os.path.join(args.keep, f"{p['name']}.json"))
    finally:
        reaper.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--only", help="the phases to run, by name")
    ap.add_argument("--keep", help="a folder for what the guest recorded (to look at)")
    args = ap.parse_args()
    return run_case(lambda checks, root: case(checks, root, args), "taskdrop-guest-")


if __name__ == "__main__":
    sys.exit(main())
