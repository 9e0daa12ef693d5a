#!/usr/bin/env python3
"""`taskdrop watch --claim` on a network share: writers on some clients,
consumers on the server's own folder or on other clients, every check on
the server's side.

  watch_consumer_share_test.py --taskdrop TOOL --probe PROBE_HOST --library LIBRARY
                         [--share sshfs|glusterfs] [--faketime LIBFAKETIME]
                         [--processes N] [--threads N] [--calls N]

sshfs: three consumers against writers of texts up to 16 MiB; two consumers
while the writers' clocks stand still (every name repeats); one consumer
keeping pace with 48 writer threads; writers stalled mid-write for 1, 5 and
20 s against a consumer on the server and one on a client; a folder drained
by one consumer, and by two through two clients at once.
GlusterFS: three consumers on the writers' clients with one cut off for
2 s, printing and again running a command per task (--exec); two consumers
while the writers' clocks stand still.

Exits 0 when every check passed, 1 when one failed, 77 (skipped) when this
machine cannot serve or mount a share, saying why.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, Skip, run_all, wait_all  # noqa: E402
from shares import Share  # noqa: E402
from watch_tool import (Tool, is_task, parse_lines, readings, stop_consumers,  # noqa: E402
                        storm_text, task_name, write, written_calls)

SKIPPED = 77
# watch's default --settle, in ms.
DEFAULT_SETTLE = 20000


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
        # --quiet: standard error holds only what went wrong.
        consumers.append(subprocess.Popen(
            tool.watch(os.path.join(mount, "tasks"), "--claim",
                       os.path.join(mount, "claimed"), "--json", "--abandon", "3",
                       "--settle", str(args.settle), "--interval", "200", "--quiet"),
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
    # What the consumers did with what was written is checked above; how
    # many calls a loaded machine managed is no check of them.
    if not written:
        problems.append("no call wrote a file: nothing to consume")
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


def share_drain_two(tool, args, share, checks, files=600, rounds=2):
    """Two consumers with --once drain one folder through two clients at
    once (twice): each file taken by one of them, neither reports an error
    (a file that the other claimed while it looked is the other's), both
    exit 0, their summaries add up to what was there, and their last
    metrics show the folder empty."""
    problems = []
    for r in range(rounds):
        drain_two(tool, share, f"drain2-{r}", files, problems)
    checks.expect("share: two consumers drain one folder through two clients, each file "
                  "once, no error, summaries and metrics as it happened", problems)


def drain_two(tool, share, name, files, problems):
    served = os.path.join(share.served, name)
    os.mkdir(served)
    for i in range(files):
        write(os.path.join(served, task_name(2000000 + i)),
              f"{i};alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n")
    runs = []
    # Through consumers' mounts (no directory cache): each sees the other's
    # claims at once, and often while it looks at the same file.
    for n, mount in enumerate(consumer_mount(share, c) for c in share.clients[-2:]):
        prom = os.path.join(share.root, f"{name}-{n}.prom")
        runs.append((subprocess.Popen(
            tool.watch(os.path.join(mount, name), "--claim",
                       os.path.join(mount, f"{name}-claimed"), "--once", "--json",
                       "--settle", "1000", "--metrics", prom),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE), prom))
    taken, printed = 0, {}
    for n, (p, prom) in enumerate(runs):
        out, err = p.communicate(timeout=300)
        said = err.decode(errors="replace").splitlines()
        summary = said[-1] if said else ""
        m = re.fullmatch(r"taskdrop watch: (\d+) taken, 0 abandoned, 0 errors, 0 still being "
                         r"written, in [0-9.]+ s( \([0-9.]+/s\))?(; \d+ taken by other "
                         r"consumers)?", summary)
        if p.returncode != 0 or not m or len(said) != 2:
            problems.append(f"{name}, consumer {n}: exit {p.returncode}, said {said[-4:]}")
        taken += int(m.group(1)) if m else 0
        for obj in parse_lines(out.decode(), problems, f"{name}, consumer {n}"):
            if is_task(obj):
                printed.setdefault(readings(obj)[0]["Field1"], []).append(n)
            else:
                problems.append(f"{name}, consumer {n} reported {obj}")
        values = {}
        for line in open(prom):
            got = re.match(r"(taskdrop_\w+)\{[^}]*\} (\S+)$", line)
            if got:
                values[got.group(1)] = float(got.group(2))
        if values.get("taskdrop_tasks_waiting") != 0 or \
                values.get("taskdrop_tasks_being_written") != 0 or \
                (m and values.get("taskdrop_tasks_taken_total") != int(m.group(1))):
            problems.append(f"{name}, consumer {n}'s last metrics: {values}")
    twice = [i for i, who in printed.items() if len(who) != 1]
    if taken != files or len(printed) != files or twice or os.listdir(served):
        problems.append(f"{name}: {taken} taken by the summaries, {len(printed)} printed, "
                        f"{len(twice)} twice, {len(os.listdir(served))} left")


def ssh_of(share, client):
    """The ssh processes that carry the client's sshfs mounts."""
    return [pid for pid, _ in share.pids(client, "ssh")]


PAUSED_FIELD9 = (16 << 20) - 4


def pause_run(tool, share, stalls, settle=None):
    """Client c_i (i = 0, 1, 2) writes one call with a 16 MiB CR LF Field9
    (the file cut after any LF reads as a whole record) into a folder of its
    own that a consumer on the server's own folder claims, and one into a
    folder that a consumer on client c3 claims (with the default settle time,
    or `settle` ms); once both files are 6 MB in on the server, the client's
    ssh is stopped for stalls[i] seconds. Returns, by stall and consumer
    ("server", "client"), the call's result and the lengths of the Field9s
    printed for it."""
    clients = share.clients[:len(stalls)]
    where = {"server": ("srv", share.served), "client": ("c3", share.consumer_mount)}
    folders = {(w, c): f"pause-{w}-{c}" for w in where for c in clients}
    for f in folders.values():
        os.mkdir(os.path.join(share.served, f))
    consumers, outs = [], []
    for w, (host, base) in where.items():
        out = open(os.path.join(share.root, f"pause-{w}.out"), "w+b")
        err = open(os.path.join(share.root, f"pause-{w}.err"), "w+b")
        outs.append((out, err))
        extra = ["--settle", str(settle)] if settle is not None and w == "client" else []
        consumers.append(share.popen(host, tool.watch(
            *(os.path.join(base, folders[(w, c)]) for c in clients), "--claim",
            os.path.join(base, f"pause-{w}-claimed"), "--json", "--quiet", *extra),
            stdout=out, stderr=err))
    writers, stopped = {}, []
    try:
        time.sleep(1)
        for i, c in enumerate(clients):
            for w in where:
                result = os.path.join(share.root, f"pause-{w}-{c}.result")
                writers[(w, c)] = (share.popen(c, tool.host.command(
                    "crlf", tool.host.library, os.path.join(share.mounts[i], folders[(w, c)]),
                    "16", str(i + 1), result)), result)
        pending, resume = dict(zip(clients, stalls)), {}
        deadline = time.monotonic() + 120
        while (pending or resume) and time.monotonic() < deadline:
            for c in list(pending):
                sizes = []
                for w in where:
                    folder = os.path.join(share.served, folders[(w, c)])
                    sizes += [os.stat(os.path.join(folder, n)).st_size
                              for n in os.listdir(folder)]
                if len(sizes) == len(where) and min(sizes) >= 6_000_000:
                    pids = ssh_of(share, c)
                    for pid in pids:
                        os.kill(pid, signal.SIGSTOP)
                    stopped += pids
                    resume[c] = (time.monotonic() + pending.pop(c), pids)
            for c, (at, pids) in list(resume.items()):
                if time.monotonic() >= at:
                    for pid in pids:
                        os.kill(pid, signal.SIGCONT)
                    del resume[c]
            time.sleep(0.02)
        for proc, _ in writers.values():
            proc.wait(180)
        # Past the settle time after the longest stall.
        time.sleep(5 + (settle if settle is not None else DEFAULT_SETTLE) / 1000)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
        for proc, _ in writers.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        outputs = stop_consumers(consumers, outs)
    found = {}
    for (text, err), w in zip(outputs, where):
        for obj in parse_lines(text, [], w):
            if is_task(obj):
                r = readings(obj)[0]
                found.setdefault((w, r["Field1"]), []).append(len(r["Field9"]))
    outcome = {}
    for i, (c, stall) in enumerate(zip(clients, stalls)):
        for w in where:
            result = writers[(w, c)][1]
            code = open(result).read().split()[0] if os.path.exists(result) else "none"
            outcome[(stall, w)] = (code, found.get((w, i + 1), []))
    return outcome


def share_pause(tool, args, share, checks):
    """Writers stalled mid-write of a 16 MiB text for 1, 5 and 20 s against
    a consumer on the server's folder (exact: its lease waits for sshd's
    close) and one on a client with the default settle time: each call that
    returned 0 printed once and whole by both; a call that failed (its
    connection dropped during the stall, and sshd closed the file as far as
    it had got) leaves a leftover that reads as a whole record, which no
    consumer can tell from a task, and is reported."""
    stalls = [1, 5, 20]
    outcome = pause_run(tool, share, stalls)
    problems = []
    for (stall, where), (code, lengths) in sorted(outcome.items()):
        whole = sum(1 for n in lengths if n == PAUSED_FIELD9)
        cut = [n for n in lengths if n != PAUSED_FIELD9]
        print(f"    stalled {stall} s, consumer on the {where}: result {code}, "
              f"printed {whole} whole" + (f", a prefix of {cut} bytes" if cut else ""))
        if code == "0" and (whole != 1 or cut):
            problems.append(f"stall {stall} s, {where}: a call that returned 0 printed "
                            f"{whole} times whole and as prefixes {cut}")
        if code not in ("0", "2"):
            problems.append(f"stall {stall} s: the call returned {code}")
    checks.expect("share: calls stalled mid-write are printed whole when they return 0, "
                  "by the server's consumer and by a client's with the default settle time",
                  problems)


# A consumer's mount, as the README advises: sshfs without its directory
# cache; GlusterFS's kernel asking the server at every look-up of a name.
CONSUMER_OPTIONS = {"sshfs": ["dir_cache=no"], "glusterfs": ["--entry-timeout=0"]}


def consumer_mount(share, client):
    """The client's mount for consumers (CONSUMER_OPTIONS)."""
    mounts = share.__dict__.setdefault("consumer_mounts", {})
    if client not in mounts:
        mounts[client] = share.mount(client, f"consumer-{client}",
                                     CONSUMER_OPTIONS[share.kind])
    return mounts[client]


def contend_line(call_id, process):
    return {"Field1": call_id, "Field2": str(call_id), "Field3": "x", "Field4": 0.5,
            "Field5": -0.5, "Field6": 0.0, "Field7": 0.0, "Field8": process, "Field9": "y"}


def claim_storm(tool, args, share, name, writers_at, consumers_at, seconds, frozen=(),
                cut=None, settle=2000, run=False):
    """Writers (contend: two processes of 8 threads on each client of
    `writers_at`) and consumers (`watch --claim` on each client of
    `consumers_at`, through its consumer mount) on one folder, claiming into
    one DIR. `frozen`: fake local times, one per writer process, at which its
    clock stands still, so that every call of the process forms one name,
    which a consumer frees and a writer takes again at once (a clock set
    back repeats names without end). `cut`: a client cut off for 2 s, 2 s
    in. `run`: the consumers run a command per task (--exec, which notes
    the task's JSON in a log) instead of printing it, so that a file given a
    second name is run by one of them only. Returns the problems, checked on
    the server's side: each call that returned 0 printed (or run) exactly
    once and whole, and its file once in DIR; nothing printed that no call
    wrote whole."""
    folder, claimed = f"{name}", f"{name}-claimed"
    os.mkdir(os.path.join(share.served, folder))
    ran = os.path.join(share.root, f"{name}-ran.log")
    # One write of the line, appended: the lines of commands at once stay whole.
    command = ["--jobs", "4", "--exec", f"exec {sys.executable} -c 'import os, sys; "
               f"os.write(os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT), "
               f"sys.stdin.buffer.read())' {ran}"] if run else []
    consumers, outs = [], []
    for n, c in enumerate(consumers_at):
        base = consumer_mount(share, c)
        out = open(os.path.join(share.root, f"{name}-consumer-{n}.out"), "w+b")
        err = open(os.path.join(share.root, f"{name}-consumer-{n}.err"), "w+b")
        outs.append((out, err))
        consumers.append(share.popen(c, tool.watch(
            os.path.join(base, folder), "--claim", os.path.join(base, claimed), "--json",
            "--settle", str(settle), "--interval", "200", "--abandon", "5", "--quiet",
            *command), stdout=out, stderr=err))
    logs, writers, problems = [], [], []
    try:
        time.sleep(1)
        for c in writers_at:
            # A writer's sshfs cache would show a name taken for 20 s after
            # a consumer freed it: with a clock standing still, through a
            # mount without one.
            mount = consumer_mount(share, c) if frozen else \
                share.mounts[share.clients.index(c)]
            for p in range(2):
                process = share.clients.index(c) * 10 + p
                log = os.path.join(share.root, f"{name}-{process}.log")
                logs.append((process, log))
                env = None
                if frozen:
                    env = dict(os.environ, TZ="UTC", LD_PRELOAD=args.faketime,
                               FAKETIME=frozen[p % len(frozen)],
                               FAKETIME_DONT_FAKE_MONOTONIC="1")
                writers.append(subprocess.Popen(share.net.enter(c, tool.host.contend(
                    os.path.join(mount, folder), process, 8, seconds, log,
                    retry_ms=20 if frozen else 0)), env=env))
        if cut:
            time.sleep(2)
            share.net.partition(cut)
            time.sleep(2)
            if share.net.heal() == 0:
                problems.append("the cut dropped no frame")
        codes = wait_all(writers, seconds + 180)
        problems += [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c]
        calls = {}
        for process, log in logs:
            for row in open(log):
                call_id, result, _, _ = (int(v) for v in row.split())
                calls[call_id] = (process, result)
        written = {i for i, (_, r) in calls.items() if r == 0}
        # Taken when the folder holds no file of a call that returned 0.
        deadline = time.monotonic() + 60 + settle / 1000
        while time.monotonic() < deadline:
            left = os.listdir(os.path.join(share.served, folder))
            running = os.path.join(share.served, claimed, ".running")
            busy = run and any(n for o in os.listdir(running)
                               for n in os.listdir(os.path.join(running, o)) if "~" in n)
            if not busy and not any(calls.get(file_call(share, folder, n), (0, 1))[1] == 0
                                    for n in left):
                break
            time.sleep(0.2)
        time.sleep(1 + settle / 1000)
    finally:
        outputs = stop_consumers(consumers, outs)
    printed, seconds_names = {}, 0
    for n, (text, err) in enumerate(outputs):
        said = [line for line in err.splitlines() if line.strip()]
        # A second name the file system gave a file, dropped by one of them.
        seconds_names += sum("a second name the file system gave it" in line for line in said)
        said = [line for line in said if "a second name the file system gave it" not in line]
        if said:
            problems.append(f"consumer {n} said: {' | '.join(said)[:300]}")
        for obj in parse_lines(text, problems, f"consumer {n}"):
            if is_task(obj):
                printed.setdefault(readings(obj)[0]["Field1"], []).append(obj)
            elif run:
                problems.append(f"consumer {n} reported {obj}")
    if run:
        for obj in parse_lines(open(ran).read() if os.path.exists(ran) else "", problems,
                               "commands"):
            printed.setdefault(readings(obj)[0]["Field1"], []).append(obj)
    in_dir = {}
    dir_path = os.path.join(share.served, claimed)
    for leaf in os.listdir(dir_path):
        if os.path.isfile(os.path.join(dir_path, leaf)):
            in_dir.setdefault(file_call(share, claimed, leaf), []).append(leaf)
    for call_id in sorted(written):
        process = calls[call_id][0]
        got = printed.get(call_id, [])
        if len(got) != 1:
            problems.append(f"call {call_id} printed {len(got)} times")
        elif readings(got[0])[0] != contend_line(call_id, process):
            problems.append(f"call {call_id} printed partial: {readings(got[0])[0]}")
        elif not run and got[0].get("complete") != "settled":
            problems.append(f"call {call_id} printed without \"complete\":\"settled\"")
        if len(in_dir.get(call_id, [])) != 1:
            problems.append(f"call {call_id}: {in_dir.get(call_id, [])} in DIR")
    for call_id, objs in printed.items():
        if calls.get(call_id, (0, 1))[1] == 1:
            problems.append(f"printed {call_id}, whose call returned 1 (or none made it)")
    repeated = sum(1 for names in in_dir.values() for leaf in names
                   if not leaf.endswith(".dat"))
    print(f"    {name}: {len(written)} calls returned 0, "
          f"{sum(len(v) for v in printed.values())} {'run' if run else 'printed'} by "
          f"{len(consumers_at)} consumers; {repeated} claimed beside a taken name (.N)" +
          (f"; {seconds_names} second names dropped" if run else ""))
    if frozen and repeated == 0:
        problems.append("no name was repeated")
    return problems


def file_call(share, folder, leaf):
    """The call whose line the file holds (its Field1), or None."""
    try:
        with open(os.path.join(share.served, folder, leaf), "rb") as f:
            head = f.read(16).split(b";", 1)[0]
        return int(head) if head.isdigit() else None
    except OSError:
        return None


def keeps_pace(tool, args, share, checks, seconds=8, settle=2000):
    """48 writer threads on three clients, one consumer on a fourth: it must
    hand every task on, and begin while the writers still run; its share of
    the writers' rate and its latency are printed (the share benchmark
    measures them)."""
    folder, claimed = "pace", "pace-claimed"
    os.mkdir(os.path.join(share.served, folder))
    base = consumer_mount(share, "c3")
    out = open(os.path.join(share.root, "pace.out"), "w+b")
    err = open(os.path.join(share.root, "pace.err"), "w+b")
    consumer = share.popen("c3", tool.watch(
        os.path.join(base, folder), "--claim", os.path.join(base, claimed), "--json",
        "--settle", str(settle), "--quiet"), stdout=out, stderr=err)
    arrivals, logs, problems = [], [], []
    reader = threading.Thread(target=lambda: arrivals.extend(follow(out.name, consumer)))
    try:
        time.sleep(1)
        writers = []
        for i, c in enumerate(share.clients[:3]):
            for p in range(2):
                log = os.path.join(share.root, f"pace-{i}{p}.log")
                logs.append(log)
                writers.append(share.popen(c, tool.host.contend(
                    os.path.join(share.mounts[i], folder), i * 10 + p, 8, seconds, log)))
        reader.start()
        codes = wait_all(writers, seconds + 120)
        problems += [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c]
        deadline = time.monotonic() + 30 + settle / 1000
        while time.monotonic() < deadline and os.listdir(os.path.join(share.served, folder)):
            time.sleep(0.2)
    finally:
        consumer.send_signal(signal.SIGTERM)
        consumer.wait(60)
        reader.join(10)
        err.seek(0)
        said = err.read().decode(errors="replace").strip()
        if said:
            problems.append(f"the consumer wrote to standard error: {said[:300]}")
    ends = {}
    for log in logs:
        for row in open(log):
            call_id, result, start, took = (int(v) for v in row.split())
            if result == 0:
                ends[call_id] = start + took - 10  # closed before the pause
    printed = {}
    for t, call_id in arrivals:
        printed.setdefault(call_id, t)
    first, last = min(ends.values()), max(ends.values())
    # From a settle time (and a scan) in to the writers' end.
    lo = first + settle + 1000
    wrote = sum(1 for t in ends.values() if lo <= t <= last)
    took = sum(1 for t in printed.values() if lo <= t <= last)
    latency = sorted(printed[i] - t for i, t in ends.items() if i in printed)
    ratio = took / max(wrote, 1)
    p50 = latency[len(latency) // 2] / 1000 if latency else float("inf")
    print(f"    {len(ends)} written by 48 threads on 3 clients in {(last - first) / 1000:.1f} s, "
          f"{len(printed)} printed by one consumer on a fourth: {ratio:.2f} of the writers' "
          f"rate while they ran, latency p50 {p50:.2f} s with --settle {settle}")
    if set(ends) - set(printed):
        problems.append(f"{len(set(ends) - set(printed))} calls that returned 0 not printed")
    # It hands on while the writers write, not once they stop; its pace and
    # latency are shown above and measured by the share benchmark, as a
    # loaded machine's figures are no check of the consumer.
    if wrote and not took:
        problems.append(f"nothing printed while the writers ran ({wrote} written then)")
    checks.expect("share: a consumer on a client hands tasks on while 48 writer threads "
                  "write", problems)


def follow(path, consumer):
    """(arrival ms, Field1) of each task a consumer writes to the file at
    `path`, as it writes them, until it ends (read through a file of its
    own: moving the consumer's offset would make it write over its lines)."""
    seen, buffer = [], b""
    with open(path, "rb") as out:
        while True:
            ended = consumer.poll() is not None
            buffer += out.read()
            now = time.time() * 1000
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                obj = parse_lines(line.decode("utf-8", "replace"), [], "")
                if obj and is_task(obj[0]):
                    seen.append((now, readings(obj[0])[0]["Field1"]))
            if ended:
                return seen
            time.sleep(0.02)


def sshfs_suite(tool, args, checks):
    share = Share(4)
    try:
        share.consumer_mount = consumer_mount(share, "c3")
        share_storm(tool, args, share, checks)
        if args.faketime:
            checks.expect("sshfs: two consumers claim into one folder while writers' clocks "
                          "stand still, so that every name comes again: nothing lost",
                          claim_storm(tool, args, share, "repeat", share.clients[:2],
                                      share.clients[2:], 10, frozen=FROZEN, settle=200))
        keeps_pace(tool, args, share, checks)
        share_pause(tool, args, share, checks)
        share_drain(tool, args, share, checks)
        share_drain_two(tool, args, share, checks)
    finally:
        share.close()


def glusterfs_suite(tool, args, checks):
    share = Share(3, "glusterfs")
    try:
        checks.expect("glusterfs: three consumers on the writers' three clients, one client "
                      "cut off for 2 s: each call that returned 0 printed once, whole",
                      claim_storm(tool, args, share, "cut", share.clients, share.clients, 8,
                                  cut=share.clients[0]))
        # With --exec the consumers' targets differ (each its own folder of
        # tasks in progress): a second name that a heal gives a file is run
        # by the consumer whose name is the lower only.
        checks.expect("glusterfs: three consumers with --exec, one client cut off for 2 s: "
                      "each call that returned 0 run once, whole",
                      claim_storm(tool, args, share, "cut-exec", share.clients,
                                  share.clients, 8, cut=share.clients[0], run=True))
        if args.faketime:
            checks.expect("glusterfs: two consumers claim into one folder while writers' "
                          "clocks stand still, so that every name comes again: nothing lost",
                          claim_storm(tool, args, share, "repeat", share.clients[:2],
                                      share.clients[1:], 10, frozen=FROZEN, settle=200))
    finally:
        share.close()


# Two local times at which writers' clocks stand still.
FROZEN = ["2025-06-01 12:00:00", "2025-06-01 12:00:01"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--share", choices=["sshfs", "glusterfs"], default="sshfs")
    ap.add_argument("--faketime")
    ap.add_argument("--processes", type=int, default=2)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--settle", type=int, default=2000)
    args = ap.parse_args()
    args.wine = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = Checks()
    try:
        (sshfs_suite if args.share == "sshfs" else glusterfs_suite)(Tool(args), args, checks)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    if not args.faketime:
        checks.skip("repeated names", "no libfaketime")
    if checks.failed:
        return 1
    return SKIPPED if checks.skipped or checks.passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
