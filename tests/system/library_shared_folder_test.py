#!/usr/bin/env python3
"""Task files on network shares between machines: network namespaces on a
bridge stand in for a server and several client machines. One folder is
served by OpenSSH (mounted through sshfs) and by GlusterFS (a replica-3
volume, mounted through its FUSE client), and writers on every client write
into it while the network between them fails: one client cut off for a
moment, packets lost, packets delayed, and one client cut off for longer
than ssh's keep-alive.

  library_shared_folder_test.py --probe PROBE_HOST --library LIBRARY [--taskdrop TOOL]
                        [--wine RUNNER] [--faketime LIBFAKETIME]
                        [--clients N] [--processes N] [--threads N] [--seconds N]
                        [--shares sshfs,glusterfs]

Writers are probe_host processes (run through RUNNER, a Wine launcher, for a
Windows build, then through one client's mount at a smaller scale). Every
check reads the folder on the server's side. With TOOL, on sshfs, `taskdrop
watch --claim` runs on the server's own folder during each fault and must
print every call that returned 0 once and whole. Exits 0 when every check
passed, 1 when one failed, and 77 (skipped) when this machine cannot make
namespaces, serve or mount a share, saying why.

Nothing here talks to an address outside the namespaces it made: a
blackhole route for the test subnet is in place in the machine's own
namespace before the first address exists, and nothing is ever sent from
the machine's own namespace to a test address.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, Skip, run_all, wait_all  # noqa: E402
from probe_host import Host  # noqa: E402
from shares import Share  # noqa: E402

SKIPPED = 77


def line_of(call_id, process):
    return f"{call_id};{call_id};x;0.50000;-0.50000;0.00000;0.000;{process};y\r\n"


def record_of(fields):
    """The line a printed task's fields stand for, as the writer wrote it."""
    return (f"{fields['Field1']};{fields['Field2']};{fields['Field3']};"
            f"{fields['Field4']:.5f};{fields['Field5']:.5f};{fields['Field6']:.5f};"
            f"{fields['Field7']:.3f};{fields['Field8']};{fields['Field9']}\r\n")


def read_calls(logs):
    """call id -> (process, result, start, duration) from the writers' logs."""
    calls = {}
    for process, log in logs:
        for row in open(log):
            call_id, result, start, took = (int(v) for v in row.split())
            calls[call_id] = (process, result, start, took)
    return calls


def account(calls, folder, consumed, faulted):
    """Checks the folder (on the server's side; or the folders, a list) and
    what consumers took against the calls: no call returned 0 without its
    whole line; no line is there twice or mixed with another; every leftover
    (a file that is not the line of a call that returned 0) is empty or a
    beginning of the line of a call that returned 1 or 2, or the whole line
    of one that returned 2; without a fault no 2 and no leftover at all.
    Returns the problems and the figures."""
    problems = []
    results = {0: 0, 1: 0, 2: 0}
    for call_id, (_, result, _, _) in calls.items():
        if result not in results:
            problems.append(f"call {call_id} returned {result}")
        else:
            results[result] += 1
    contents = []
    for where in [folder] if isinstance(folder, str) else folder:
        for name in sorted(os.listdir(where)):
            path = os.path.join(where, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    contents.append((name, f.read().decode(errors="replace")))
    for log in consumed:
        with open(log, "rb") as f:
            for n, line in enumerate(f.read().decode().splitlines(keepends=True)):
                contents.append((f"{os.path.basename(log)}:{n}", line))
    unsettled = sorted(str(i) for i, c in calls.items() if c[1] != 0)
    seen, empty, partial, whole2, doubled = set(), 0, 0, 0, 0
    for where, content in contents:
        head = content.split(";", 1)[0]
        call_id = int(head) if head.isdigit() and ";" in content else None
        call = calls.get(call_id)
        if content == "":
            empty += 1
        elif call is not None and content == line_of(call_id, call[0]):
            if call_id in seen:
                doubled += 1
                problems.append(f"written twice: {call_id}")
            seen.add(call_id)
            if call[1] == 2:
                whole2 += 1
            elif call[1] == 1:
                problems.append(f"{where} holds the line of call {call_id}, which returned 1")
        elif call is not None and call[1] != 0 and line_of(call_id, call[0]).startswith(content):
            partial += 1
        elif call_id is None and any(u.startswith(content) for u in unsettled):
            partial += 1
        else:
            doubled += 1
            problems.append(f"{where} is neither a call's line nor a beginning of "
                            f"one that did not return 0: {content!r}")
    lost = sorted(i for i, c in calls.items() if c[1] == 0 and i not in seen)
    if lost:
        problems.append(f"{len(lost)} calls returned 0 without their line on the server, "
                        f"e.g. {lost[0]}")
    leftovers = empty + partial + whole2
    if leftovers > results[1] + results[2]:
        problems.append(f"{leftovers} leftovers for {results[1] + results[2]} calls that "
                        "returned 1 or 2")
    if not faulted and (results[2] or leftovers):
        problems.append(f"without a fault: {results[2]} calls returned 2, "
                        f"{leftovers} leftovers")
    if results[0] == 0:
        problems.append("no call wrote a file")
    longest = max((c[3] for c in calls.values()), default=0)
    figures = (f"{len(contents)} files, 0/1/2 = {results[0]}/{results[1]}/{results[2]}, "
               f"leftovers {empty} empty + {partial} partial + {whole2} whole from a 2, "
               f"{len(lost)} lost, {doubled} doubled, longest call {longest / 1000:.2f} s")
    return problems, figures


def account_cases(checks):
    """The accounting itself, on folders made here: each case is a set of
    calls, the files left and whether there was a fault, and whether the
    accounting must find a problem."""
    a, b, c = 1000001, 1000002, 2000001
    line_a, line_b = line_of(a, 1), line_of(b, 1)
    cases = [
        # (what, calls {id: result}, files, faulted, must fail)
        ("each 0 has its line", {a: 0, b: 1}, [line_a], False, False),
        ("a 0 without its file", {a: 0, b: 0}, [line_a], True, True),
        ("a 0 with half its line", {a: 0}, [line_a[:9]], True, True),
        ("two lines in one file", {a: 0, b: 0}, [line_a + line_b], True, True),
        ("one line twice", {a: 0}, [line_a, line_a], True, True),
        ("a line of a call that returned 1", {a: 0, b: 1}, [line_a, line_b], True, True),
        ("a line no call wrote", {a: 0}, [line_a, line_of(c, 2)], True, True),
        ("a 2 without a fault", {a: 0, b: 2}, [line_a], False, True),
        ("an empty file without a fault", {a: 0, b: 1}, [line_a, ""], False, True),
        ("a 2 whose whole line arrived, under a fault", {a: 0, b: 2}, [line_a, line_b],
         True, False),
        ("a 2's beginning of a line, under a fault", {a: 0, b: 2}, [line_a, line_b[:12]],
         True, False),
        ("a 1's empty file, under a fault", {a: 0, b: 1}, [line_a, ""], True, False),
        ("more leftovers than calls that gave 1 or 2", {a: 0, b: 1}, [line_a, "", ""],
         True, True),
    ]
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        for what, results, files, faulted, must_fail in cases:
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            for i, content in enumerate(files):
                with open(os.path.join(folder, f"task_{i}.dat"), "wb") as f:
                    f.write(content.encode())
            calls = {i: (i // 1000000, r, 0, 0) for i, r in results.items()}
            found, _ = account(calls, folder, [], faulted)
            if bool(found) != must_fail:
                problems.append(f"{what}: {'missed' if must_fail else found}")
    checks.expect("the accounting tells each kind of loss and leftover", problems)


class Storm:
    """Writers on every client (or through one client's mount under Wine),
    all into one folder of the share, for `seconds`; with `consumer` (the
    taskdrop command), `watch --claim` on the server's own folder takes what
    they write meanwhile."""

    def __init__(self, host, share, args, name, seconds, consumer=None):
        self.folder = os.path.join(share.served, name)
        os.mkdir(self.folder)
        self.seconds, self.logs, commands = seconds, [], []
        self.consumer = None
        if consumer:
            self.claimed = self.folder + "-claimed"
            self.printed = open(os.path.join(share.root, f"{name}-printed.out"), "w+b")
            self.consumer = share.popen("srv", [
                consumer, "watch", "--json", "--quiet", "--claim", self.claimed, "--abandon", "3",
                self.folder], stdout=self.printed, stderr=subprocess.STDOUT)
        mounts = share.mounts[:1] if host.wine else share.mounts
        for c, mount in enumerate(mounts):
            for p in range(args.processes):
                process = c * 10 + p
                log = os.path.join(share.root, f"{name}-{process}.log")
                self.logs.append((process, log))
                commands.append(host.contend(os.path.join(mount, name), process,
                                             args.threads, seconds, log))
        self.procs = [subprocess.Popen(c) for c in commands]

    def finish(self, faulted):
        """The problems, the figures and the calls."""
        # A call blocked by the network may run long past the end.
        codes = wait_all(self.procs, self.seconds + 180)
        problems = [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c != 0]
        if problems:
            self.stop_consumer()
            return problems, "no figures", {}
        calls = read_calls(self.logs)
        if self.consumer is None:
            return (*account(calls, self.folder, [], faulted), calls)
        problems, printed = self.consumed(calls)
        found, figures = account(calls, [self.folder, self.claimed,
                                         os.path.join(self.claimed, "abandoned")],
                                 [], faulted)
        return problems + found, f"{figures}; {printed}", calls

    def stop_consumer(self):
        if self.consumer is not None and self.consumer.poll() is None:
            self.consumer.send_signal(signal.SIGTERM)
            self.consumer.wait(60)

    def consumed(self, calls):
        """Waits until the consumer on the server has taken every call's
        line, then checks what it printed: each call that returned 0 once,
        whole, complete by lease; nothing of a call that returned 1."""
        whole = {i for i, c in calls.items() if c[1] == 0}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            left = [n for n in os.listdir(self.folder) if n.startswith("task_")]
            if not left:
                break
            time.sleep(0.2)
        time.sleep(0.5)
        self.stop_consumer()
        self.printed.seek(0)
        problems, printed = [], {}
        for line in self.printed.read().decode(errors="replace").splitlines():
            try:
                obj = json.loads(line)
            except ValueError:
                problems.append(f"the consumer printed {line[:200]!r}")
                continue
            fields = obj.get("fields")
            if fields is None:
                continue  # a leftover reported
            call = calls.get(fields.get("Field1"))
            if call is None or call[1] == 1:
                problems.append(f"printed a task no call wrote: {fields}")
                continue
            printed.setdefault(fields["Field1"], []).append(obj)
            if line_of(fields["Field1"], call[0]) != record_of(fields):
                problems.append(f"printed partial: {fields}")
            elif obj.get("complete") != "lease":
                problems.append(f"printed without \"complete\":\"lease\": {obj}")
        for call_id in whole:
            if len(printed.get(call_id, [])) != 1:
                problems.append(f"call {call_id} returned 0 and was printed "
                                f"{len(printed.get(call_id, []))} times")
                break
        return problems, (f"{sum(len(v) for v in printed.values())} printed by a consumer "
                          "on the server's folder")


FAULTS = {
    "none": "no fault",
    "cut": "one client cut off for 2 s",
    "loss": "5 % of frames lost",
    "delay": "20 ms delay each way",
    "long cut": "one client cut off for 12 s, longer than the keep-alive",
}


def fault_run(host, share, args, checks, fault):
    """One run of writers under one fault; the checks and the figures."""
    net, victim = share.net, share.clients[0]
    problems, note = [], ""
    if fault == "delay":
        net.delay(share.clients, 20)
        rtt = net.round_trip(victim, "srv", share.port)
        note = f", connecting took {rtt:.0f} ms" if rtt else ", no connection"
        if rtt is None or rtt < 30:
            problems.append(f"20 ms each way is not in effect: connecting took {rtt} ms")
    elif fault == "loss":
        net.lose(5)
    # A cut begins 2 s into the run and ends at least 2 s before its end.
    cut = {"cut": 2, "long cut": 12}.get(fault)
    seconds = args.seconds if cut is None else cut + 6
    # On the server's own folder a consumer claims what the writers write
    # meanwhile (sshfs: GlusterFS's bricks are no folder to read).
    consumer = args.taskdrop if share.kind == "sshfs" and not host.wine else None
    storm = Storm(host, share, args, fault.replace(" ", "-"), seconds, consumer)
    window, sessions = None, share.sessions(victim)
    if cut:
        time.sleep(2)
        net.partition(victim)
        began = time.time()
        time.sleep(cut)
        dropped = net.heal()
        window = (began, time.time())
        note = f", {dropped} frames dropped"
        if dropped == 0:
            problems.append("the cut dropped no frame")
    found, figures, calls = storm.finish(fault != "none")
    problems += found
    if fault == "loss":
        dropped = net.heal()
        note = f", {dropped} frames dropped"
        if dropped == 0:
            problems.append("the loss dropped no frame")
    if fault == "delay":
        net.undelay()
    print(f"    {share.kind}, {fault}: {figures}{note}")
    if window and calls:
        problems += report_window(calls, window, victim_processes(share, args, victim),
                                  fault == "long cut")
    if fault == "long cut" and share.kind == "sshfs":
        # The keep-alive gave up during the cut, and sshfs logged in anew.
        again = share.sessions(victim) - sessions
        print(f"    the cut-off client logged in again {again} times")
        if again < 1:
            problems.append("the cut-off client's ssh session survived a cut longer "
                            "than its keep-alive")
    checks.expect(f"{share.kind}: {FAULTS[fault]}" +
                  (", a consumer on the server's folder printing every 0 once, whole"
                   if consumer else ""), problems)


def victim_processes(share, args, victim):
    c = share.clients.index(victim)
    return {c * 10 + p for p in range(args.processes)}


def report_window(calls, window, processes, must_resume):
    """Prints what the cut-off client's calls returned while it was cut off
    and after; after a cut its calls must resume."""
    t_cut, t_heal = (int(t * 1000) for t in window)
    during = {0: 0, 1: 0, 2: 0}
    after = {0: 0, 1: 0, 2: 0}
    longest = 0
    for process, result, start, took in calls.values():
        if process not in processes or result not in during:
            continue
        if start < t_heal and start + took > t_cut:
            during[result] += 1
            longest = max(longest, took)
        elif start >= t_heal:
            after[result] += 1
    print(f"    the cut-off client, calls running while cut off: 0/1/2 = "
          f"{during[0]}/{during[1]}/{during[2]}, longest {longest / 1000:.2f} s; "
          f"begun after: {after[0]}/{after[1]}/{after[2]}")
    if must_resume and after[0] == 0:
        return ["the cut-off client wrote nothing after the network came back"]
    return []


def cross_client(host, share, args, checks):
    """A name that one client wrote is taken for a call from another, even
    when the other has just looked the name up and found it free."""
    folder = "cross"
    os.mkdir(os.path.join(share.served, folder))
    env = dict(os.environ, TZ="UTC", FAKETIME="2025-06-01 12:00:00",
               FAKETIME_DONT_FAKE_MONOTONIC="1", LD_PRELOAD=args.faketime)
    leaf = "task_00581169600000.dat"
    first, second = (os.path.join(m, folder) for m in share.mounts[:2])
    problems = []
    if os.path.lexists(os.path.join(second, leaf)):
        problems.append("the name exists before the first call")
    results = [subprocess.run(host.command("one", host.path(host.library),
                                           host.path(f), str(i + 1)),
                              env=env, timeout=60).returncode
               for i, f in enumerate((first, second, first))]
    if results != [0, 1, 1]:
        problems.append(f"results {results}, expected [0, 1, 1]")
    with open(os.path.join(share.served, folder, leaf), "rb") as f:
        if f.read().decode() != line_of(1, 0):
            problems.append("the file does not hold the first client's line")
    checks.expect(f"{share.kind}: a name one client wrote is taken for another", problems)


def with_consumer(host, share, args, checks, folder, writer_folders, consumer_folder,
                  where):
    os.mkdir(folder)
    logs, commands = [], []
    for p, writer_folder in enumerate(writer_folders):
        log = os.path.join(share.root, f"{where}-{p}.log".replace(" ", "-"))
        logs.append((p, log))
        commands.append(host.contend(writer_folder, p, args.threads, args.seconds, log))
    consumed = os.path.join(share.root, f"{where}-consumed.log".replace(" ", "-"))
    commands.append(host.consume(consumer_folder, args.seconds + 2, consumed))
    codes = run_all(commands, args.seconds + 120)
    problems = [f"process {i} exited with {c}" for i, c in enumerate(codes) if c != 0]
    if not problems:
        problems, figures = account(read_calls(logs), folder, [consumed], False)
        print(f"    {figures}")
    checks.expect(f"a consumer deletes task files while writers run ({where})", problems)


def suite(host, share, args, checks):
    for fault in FAULTS:
        if fault == "long cut" and (share.kind != "sshfs" or host.wine):
            continue
        try:
            fault_run(host, share, args, checks, fault)
        except Skip as why:
            checks.skip(f"{share.kind}: {fault}", why)
    if share.kind != "sshfs" or host.wine:
        return
    if args.faketime:
        cross_client(host, share, args, checks)
    local = tempfile.mkdtemp(prefix="taskdrop-local-")
    try:
        target = os.path.join(local, "tasks")
        with_consumer(host, share, args, checks, target,
                      [target] * args.processes, target, "local folder")
    finally:
        shutil.rmtree(local, ignore_errors=True)
    target = os.path.join(share.served, "consumed")
    writers = [os.path.join(m, "consumed") for m in share.mounts[:-1]]
    with_consumer(host, share, args, checks, target, writers,
                  os.path.join(share.mounts[-1], "consumed"), "share")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--faketime")
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--processes", type=int, default=2)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--shares", default="sshfs,glusterfs")
    ap.add_argument("--taskdrop", help="the taskdrop command: a consumer on the server")
    args = ap.parse_args()
    # A stop from outside (ctest's time-out) still unmounts and tears down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    host = Host(args.probe, args.library, args.wine)
    checks = Checks()
    account_cases(checks)
    for kind in args.shares.split(","):
        t0 = time.monotonic()
        try:
            # Windows' CloseHandle does not report a write that failed
            # behind the program's back (Wine drops close()'s error): the
            # Windows writers' sshfs mount writes synchronously, so that
            # WriteFile itself reports a write the server did not take.
            options = ("sshfs_sync",) if host.wine and kind == "sshfs" else ()
            share = Share(args.clients, kind, options)
        except Skip as why:
            checks.skip(kind, why)
            continue
        try:
            print(f"{kind}: {args.clients} clients on {share.net.subnet}, "
                  f"{1 if host.wine else args.clients} x {args.processes} processes x "
                  f"{args.threads} threads")
            suite(host, share, args, checks)
        finally:
            share.close()
        print(f"    {kind} took {time.monotonic() - t0:.0f} s")
    print(f"shared folders: {checks.passed} passed, {checks.failed} failed, "
          f"{len(checks.skipped)} skipped")
    if checks.failed:
        return 1
    return SKIPPED if checks.skipped else 0


if __name__ == "__main__":
    sys.exit(main())
