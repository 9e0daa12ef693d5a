#!/usr/bin/env python3
"""`taskdrop watch --exec` and the checked output of stream mode: against
writers in their own processes with a consumer killed again and again,
commands that fail or outrun --timeout, and outputs that fail.

  watch_delivery_test.py --taskdrop TOOL [--probe PROBE_HOST --library LIBRARY]
                   [--wine RUNNER] CASE

CASE is one of: storm, failures, stream, stop, windows (a Windows build's
taskdrop.exe under Wine, commands through cmd /c). Exits 0 when every check
passed, 1 when one failed, 77 when the case cannot run here, saying why.
"""
import fcntl
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Skip  # noqa: E402
from watch_tool import (parse_lines, run_case, storm_text, task_name, write,  # noqa: E402
                        written_calls)

LINE = "{id};{id};x;0.50000;-0.50000;0.00000;0.000;0;y\r\n"
F_SETPIPE_SZ = 1031

# The storm's command: checks what it is given against the task's JSON,
# notes its start and its end (with a digest of each reading's texts) in a
# log, and takes a little time, so that kills catch commands running.
STORM_COMMAND = r'''
import hashlib, json, os, random, sys, time
log, watch = sys.argv[1], sys.argv[2]
def note(text):
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (text + "\n").encode())
    os.close(fd)
env = os.environ
count, attempt = env["TASKDROP_COUNT"], env["TASKDROP_ATTEMPT"]
note(f"start {count} {attempt} {watch}")
task = json.loads(sys.stdin.buffer.read())
readings = [task["fields"]] if "fields" in task else task["splits"]
bad = []
if str(task["count"]) != count:
    bad.append("TASKDROP_COUNT")
if env["TASKDROP_FILE"] != task["file"] or "/.running/" not in task["file"] \
        or not os.path.isfile(task["file"]):
    bad.append("TASKDROP_FILE")
if (env.get("TASKDROP_AMBIGUOUS") == "1") != ("splits" in task):
    bad.append("TASKDROP_AMBIGUOUS")
reals = {"Field4": "0.50000", "Field5": "-1.00000000000000005E300", "Field6": "1E18",
         "Field7": "-0.063"}
for name, value in readings[0].items():
    var = "TASKDROP_" + name.upper()
    if isinstance(value, str) and len(value.encode()) > 32000:
        ok = var not in env and var in env.get("TASKDROP_OMITTED", "").split()
    else:
        ok = env.get(var) == reals.get(name, value if isinstance(value, str) else str(value))
    if not ok:
        bad.append(var)
digests = sorted(hashlib.sha1("|".join(str(r[f]) for f in ("Field1", "Field2", "Field3",
                                                             "Field9")).encode()).hexdigest()
                 for r in readings)
time.sleep(random.uniform(0.02, 0.15))
if bad:
    note(f"bad {count} {' '.join(bad)}")
    sys.exit(1)
note(f"end {count} {attempt} {watch} {','.join(digests)}")
'''


def digest(call_id, length):
    texts = (str(call_id), str(call_id), storm_text(call_id, length), f"n;\r\n{call_id}")
    return hashlib.sha1("|".join(texts).encode()).hexdigest()


def storm_line(call_id, length):
    return (f"{call_id};{call_id};{storm_text(call_id, length)};0.50000;"
            f"-1.00000000000000005E300;1E18;-0.063;{call_id // 1000000};n;\r\n{call_id}\r\n")


def task_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("task_"))


def running_names(root):
    """The tasks in progress under ROOT/.running, of any owner."""
    running = os.path.join(root, ".running")
    if not os.path.isdir(running):
        return []
    return [os.path.join(o, n) for o in os.listdir(running)
            for n in os.listdir(os.path.join(running, o)) if "~" in n]


def storm(tool, args, checks, root):
    """Writers of many threads (texts up to 16 MiB with ";" and CR LF)
    against three watches with --exec and --jobs 4; one of them is killed
    with SIGKILL at random moments at least ten times and started again
    each time. Every call that returned 0 has its command succeed at least
    once and its file in DIR exactly once, nothing stays in progress, and a
    command ran more than once only for the tasks a kill caught, at most
    the kills times the jobs."""
    if tool.wine:
        raise Skip("kills and restarts a Linux consumer")
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    script, log = os.path.join(root, "command.py"), os.path.join(root, "runs.log")
    write(script, STORM_COMMAND)
    jobs = 4

    def start(n):
        out = open(os.path.join(root, f"watch-{n}.out"), "ab")
        err = open(os.path.join(root, f"watch-{n}.err"), "ab")
        # --quiet: standard error holds only what went wrong (and tasks taken back).
        return subprocess.Popen(tool.watch(
            folder, "--claim", claimed, "--json", "--interval", "200", "--jobs", str(jobs),
            "--attempts", "20", "--retry-delay", "0.1", "--quiet",
            "--exec", f"exec {sys.executable} {script} {log} W{n}"), stdout=out, stderr=err)

    watches = [start(n) for n in range(3)]
    logs, writers = [], []
    for p in range(args.processes):
        logs.append(os.path.join(root, f"storm-{p}.log"))
        writers.append(subprocess.Popen(tool.host.command(
            "storm", tool.host.library, folder, str(p), str(args.threads), str(args.calls),
            logs[-1])))
    problems, kills = [], 0
    try:
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            time.sleep(random.uniform(0.2, 0.8))
            if kills >= 10 and all(w.poll() is not None for w in writers):
                break
            watches[0].kill()
            watches[0].wait()
            kills += 1
            watches[0] = start(0)
        problems += [f"writer {i} exited with {w.wait(60)}" for i, w in enumerate(writers)
                     if w.wait(60) != 0]
        # Drained: nothing waiting, nothing in progress, the log at rest.
        size, quiet = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = os.path.getsize(log) if os.path.exists(log) else 0
            if now != size:
                size, quiet = now, time.monotonic()
            if not task_files(folder) and not running_names(claimed) and \
                    time.monotonic() - quiet > 1:
                break
            time.sleep(0.1)
    finally:
        for w in writers:
            if w.poll() is None:
                w.kill()
        for w in watches:
            w.send_signal(signal.SIGTERM)
        codes = [w.wait(60) for w in watches]
    problems += [f"watch {n} exited with {c}" for n, c in enumerate(codes) if c != 0]
    written = written_calls(logs, problems)
    starts, ends = {}, {}
    for row in open(log):
        word, count, *rest = row.split()
        if word == "bad":
            problems.append(f"command of {count} was given wrong {rest}")
        elif word == "start":
            starts.setdefault(int(count), []).append(rest)
        elif word == "end":
            ends.setdefault(int(count), []).append(rest[2].split(","))
    # Every written call's line once in DIR, and its command succeeded.
    done = {}
    for leaf in task_files(claimed):
        with open(os.path.join(claimed, leaf), "rb") as f:
            content = f.read().decode()
        done.setdefault(int(content.split(";", 1)[0]), []).append((leaf, content))
    for call_id, length in written.items():
        files = done.pop(call_id, [])
        if len(files) != 1 or files[0][1] != storm_line(call_id, length):
            problems.append(f"call {call_id}: {len(files)} files in DIR "
                            f"{[leaf for leaf, _ in files]}, whole: "
                            f"{[c == storm_line(call_id, length) for _, c in files]}")
            continue
        count = int(files[0][0][5:19])
        if not any(digest(call_id, length) in d for d in ends.get(count, [])):
            problems.append(f"call {call_id}: no command of task {count} succeeded with "
                            f"its fields ({len(ends.get(count, []))} ended)")
    problems += [f"{leaf} in DIR, but its call did not return 0" for files in done.values()
                 for leaf, _ in files]
    for what, left in (("waiting", task_files(folder)), ("in progress", running_names(claimed)),
                       ("failed", os.listdir(os.path.join(claimed, "failed")))):
        if left:
            problems.append(f"{len(left)} {what}, e.g. {left[:3]}")
    if os.listdir(os.path.join(claimed, ".running")):
        problems.append(f"owner folders left: {os.listdir(os.path.join(claimed, '.running'))}")
    again = sum(1 for runs in starts.values() if len(runs) > 1)
    if again > kills * jobs:
        problems.append(f"{again} tasks ran more than once, more than {kills} kills "
                        f"x {jobs} jobs")
    for n in range(3):
        for line in open(os.path.join(root, f"watch-{n}.err")):
            if "took back" not in line:
                problems.append(f"watch {n} said: {line.strip()[:200]}")
        for obj in parse_lines(open(os.path.join(root, f"watch-{n}.out")).read(), problems,
                               f"watch {n}"):
            problems.append(f"watch {n} reported {obj}")
    # What the consumers did with what was written is checked above; how
    # many calls a loaded machine managed is no check of them.
    if not written:
        problems.append("no call wrote a file: nothing to consume")
    print(f"    {len(written)} written, {kills} kills, {again} tasks run again, "
          f"{sum(len(r) for r in starts.values())} runs")
    checks.expect("storm: three consumers with --exec, one killed and started again "
                  "and again; every task done once, none lost, none left in progress",
                  problems)


# 13 KiB on standard error, of which a failure record keeps the last 4 KiB;
# written in pieces, as a command's output comes.
LONG_STDERR = "".join(f"line {n:05d} of the command's standard error\n" for n in range(300))
IN_PIECES = ("import sys, time\n"
             "data = open(sys.argv[1], 'rb').read()\n"
             "for at in range(0, len(data), 1000):\n"
             "    sys.stderr.buffer.write(data[at:at + 1000])\n"
             "    sys.stderr.flush()\n"
             "    time.sleep(0.01)\n")
RETRY_DELAY = 0.4


def failures(tool, args, checks, root):
    """A command that fails for odd Field1, outruns --timeout for 7, is
    killed by SIGKILL for 9, and writes 13 KiB on standard error for 11:
    each of those ends in the failed folder with its .error.json after
    exactly --attempts runs (the timed-out one with its whole process group
    killed; the killed one's record naming signal 9; the long one's record
    holding the last 4 KiB of its standard error, whole), reported once, its
    attempts --retry-delay apart, then twice that; the others are done
    after one run. With --claim and with --delete --failed; then the
    README's requeue puts the failed back."""
    if tool.wine:
        raise Skip("the commands are POSIX shell")
    fields = list(range(1, 10)) + [11]
    long_stderr, pieces = os.path.join(root, "long-stderr"), os.path.join(root, "pieces.py")
    write(long_stderr, LONG_STDERR)
    write(pieces, IN_PIECES)
    for mode in ("claim", "delete"):
        base = os.path.join(root, mode)
        folder, claimed = os.path.join(base, "tasks"), os.path.join(base, "claimed")
        failed = os.path.join(claimed, "failed") if mode == "claim" else \
            os.path.join(base, "failed")
        os.makedirs(folder)
        for i in fields:
            write(os.path.join(folder, task_name(100 + i)), LINE.format(id=i))
        log, pids = os.path.join(base, "runs.log"), os.path.join(base, "pids")
        command = (f'echo "$TASKDROP_FIELD1 $TASKDROP_ATTEMPT $(date +%s.%N)" >> {log}; '
                   f'case $TASKDROP_FIELD1 in 7) sleep 60 & echo $! >> {pids}; wait;; '
                   f'9) kill -9 $$;; 11) {sys.executable} {pieces} {long_stderr}; exit 4;; '
                   f'*[13579]) echo "odd $TASKDROP_FIELD1" >&2; exit 3;; esac')
        where = ["--claim", claimed] if mode == "claim" else ["--delete", "--failed", failed]
        started = time.monotonic()
        r = subprocess.run(tool.watch(folder, *where, "--once", "--json", "--jobs", "4",
                                      "--attempts", "3", "--retry-delay", str(RETRY_DELAY),
                                      "--timeout", "1", "--exec", command),
                           capture_output=True, timeout=120)
        took = time.monotonic() - started
        problems = []
        if r.returncode != 0:
            problems.append(f"exit {r.returncode}: {r.stderr[-500:]!r}")
        runs, times = {}, {}
        for row in open(log):
            field1, attempt, at = row.split()
            runs.setdefault(int(field1), []).append(int(attempt))
            times.setdefault(int(field1), []).append(float(at))
        # The delay doubles: the second wait is twice the first.
        for i in (1, 3, 5, 11):
            t = sorted(times.get(i, []))
            gaps = [b - a for a, b in zip(t, t[1:])]
            if len(gaps) != 2 or gaps[0] < RETRY_DELAY - 0.05 or \
                    gaps[1] < 2 * RETRY_DELAY - 0.05:
                problems.append(f"task {i}: attempts {[f'{g:.2f}' for g in gaps]} s apart, "
                                f"not {RETRY_DELAY} s and then {2 * RETRY_DELAY} s")
        for i in fields:
            leaf = task_name(100 + i)
            want = [1] if i % 2 == 0 else [1, 2, 3]
            if sorted(runs.get(i, [])) != want:
                problems.append(f"task {i} ran as attempts {runs.get(i)}, not {want}")
            in_done = os.path.exists(os.path.join(claimed, leaf))
            if i % 2 == 0:
                if in_done != (mode == "claim") or os.path.exists(os.path.join(failed, leaf)):
                    problems.append(f"task {i} done: in DIR {in_done}, {os.listdir(failed)}")
                continue
            try:
                with open(os.path.join(failed, leaf + ".error.json")) as f:
                    record = json.load(f)
            except (OSError, ValueError) as e:
                problems.append(f"task {i}: no record: {e}")
                continue
            if not os.path.isfile(os.path.join(failed, leaf)) or in_done:
                problems.append(f"task {i} is not (only) in the failed folder")
            if i == 7:
                good = record["timedOut"] and record["exit"] is None and \
                    record["error"].startswith("timed out after 1 s")
            elif i == 9:
                good = record["signal"] == 9 and record["exit"] is None and \
                    record["error"] == "killed by signal 9" and not record["timedOut"]
            elif i == 11:
                good = record["stderr"] == LONG_STDERR[-4096:] and record["exit"] == 4
            else:
                good = not record["timedOut"] and record["exit"] == 3 and \
                    f"odd {i}" in record["stderr"] and record["error"] == "exit status 3"
            if not good or record["attempts"] != 3 or record["count"] != 100 + i or \
                    not record["lastEnded"] or record["file"] != os.path.join(failed, leaf):
                problems.append(f"task {i}: record {record}")
        reports = parse_lines(r.stdout.decode(), problems, "watch")
        if sorted(o.get("count") for o in reports) != [101, 103, 105, 107, 109, 111] or not all(
                o.get("error", "").startswith("failed: ") and
                o["file"].startswith(failed) for o in reports):
            problems.append(f"reported {reports}")
        if f"{task_name(101)}: odd 1\n".encode() not in r.stderr:
            problems.append(f"the command's output, prefixed, is not on stderr: "
                            f"{r.stderr[:300]!r}")
        for pid in open(pids).read().split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"sleep" in f.read():
                        problems.append(f"the timed-out command's sleep {pid} runs on")
            except OSError:
                pass
        root_of = claimed if mode == "claim" else folder
        if task_files(folder) or os.listdir(os.path.join(root_of, ".running")):
            problems.append(f"left: {task_files(folder)}, "
                            f"{os.listdir(os.path.join(root_of, '.running'))}")
        print(f"    {mode}: {took:.1f} s")
        checks.expect(f"--{mode} --exec: failing and timed-out commands tried --attempts "
                      f"times, then kept aside with their records; the others done once",
                      problems)
    # The README's requeue, as written there (with the folders of the claim run).
    problems = []
    folder, claimed = os.path.join(root, "claim", "tasks"), os.path.join(root, "claim", "claimed")
    requeue = ["sh", "-c", f'for f in {claimed}/failed/task_*.dat; do [ -e "$f" ] || continue; '
               f'mv -n "$f" {folder}/; [ -e "$f" ] || rm "$f.error.json"; done']
    subprocess.run(requeue, check=True)
    r = subprocess.run(tool.watch(folder, "--claim", claimed, "--once", "--exec", "true"),
                       capture_output=True, timeout=60)
    if r.returncode != 0 or len(task_files(claimed)) != 10 or \
            os.listdir(os.path.join(claimed, "failed")) or task_files(folder):
        problems.append(f"exit {r.returncode}, done {task_files(claimed)}, failed "
                        f"{os.listdir(os.path.join(claimed, 'failed'))}: {r.stderr[-300:]!r}")
    # With nothing failed, the line does nothing and says nothing.
    r = subprocess.run(requeue, capture_output=True, timeout=60)
    if (r.returncode, r.stdout, r.stderr) != (0, b"", b""):
        problems.append(f"requeue of nothing: exit {r.returncode}: {r.stderr!r}")
    checks.expect("failed tasks requeued with the README's line are done", problems)
    # Usage errors claim nothing.
    problems = []
    claimed = os.path.join(root, "usage")
    for bad in (["--exec", "true"], ["--delete", "--exec", "true"],
                ["--claim", claimed, "--jobs", "2"],
                ["--claim", claimed, "--exec", "true", "--reclaim-after", "1"]):
        r = subprocess.run(tool.watch(folder, "--once", *bad), capture_output=True, timeout=60)
        if r.returncode != 64 or not r.stderr:
            problems.append(f"{bad}: exit {r.returncode} {r.stderr!r}")
    if len(task_files(folder)) != 0 or os.path.exists(claimed):
        problems.append("a usage error claimed")
    checks.expect("--exec without a place for done tasks, options of --exec without it: "
                  "usage errors (64)", problems)


def make_tasks(folder, n):
    os.makedirs(folder)
    for i in range(n):
        write(os.path.join(folder, task_name(1000 + i)), LINE.format(id=i))


def accounted(folder, claimed, printed, mode, n, problems):
    """Every task is in its folder, or printed: in DIR (--claim) or deleted
    (--delete); none lost, none deleted or moved without its line."""
    waiting = set(task_files(folder))
    done = set(task_files(claimed)) if mode == "claim" else set()
    hidden = [f for f in os.listdir(folder) if f.startswith(".task_")]
    names = {task_name(1000 + i) for i in range(n)}
    if hidden:
        problems.append(f"{len(hidden)} left under private names")
    if mode == "claim":
        if done != printed:
            problems.append(f"{len(done)} in DIR, {len(printed)} printed, "
                            f"{len(done ^ printed)} apart")
        if waiting | done != names or waiting & done:
            problems.append(f"{len(names - waiting - done)} lost")
    elif waiting != names - printed:
        problems.append(f"{len(names - waiting - printed)} deleted unprinted, "
                        f"{len(waiting & printed)} printed and kept")


def stream(tool, args, checks, root):
    """Stream mode's output failing: standard output on /dev/full, closed,
    on a full tmpfs, and a reader on a 4 KiB pipe that takes 5 lines and
    exits. watch ends with 1 and one line on standard error, every task is
    in its folder or printed, none deleted unprinted."""
    if tool.wine:
        raise Skip("Linux descriptors and pipes")
    disk = None
    if os.geteuid() == 0:
        disk = os.path.join(root, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk]).returncode:
            disk = None
    try:
        for mode in ("claim", "delete"):
            for target in ("/dev/full", "closed", "full tmpfs"):
                if target == "full tmpfs" and disk is None:
                    checks.skip(f"{mode}: {target}", "mounting a small tmpfs needs root")
                    continue
                base = os.path.join(root, f"{mode}-{target.replace(' ', '-').strip('/')}")
                folder, claimed = os.path.join(base, "tasks"), os.path.join(base, "claimed")
                make_tasks(folder, 300)
                where = ["--claim", claimed] if mode == "claim" else ["--delete"]
                out_path = "/dev/full" if target == "/dev/full" else \
                    os.path.join(disk, "out") if disk and target == "full tmpfs" else os.devnull
                with open(out_path, "wb") as out:
                    # --quiet: the one line on standard error is the failure's.
                    r = subprocess.run(
                        tool.watch(folder, *where, "--once", "--json", "--quiet"), stdout=out,
                        stderr=subprocess.PIPE, timeout=60,
                        preexec_fn=(lambda: os.close(1)) if target == "closed" else None)
                problems = []
                lines = r.stderr.decode().splitlines()
                if r.returncode != 1 or len(lines) != 1 or \
                        "cannot write to standard output" not in lines[0]:
                    problems.append(f"exit {r.returncode}: {lines}")
                printed = set()
                if target == "full tmpfs":
                    text = open(out_path, "rb").read().decode()
                    whole = text[:text.rfind("\n") + 1]
                    printed = {os.path.basename(o["file"]) for o in
                               parse_lines(whole, problems, "output")}
                    os.remove(out_path)
                    if not printed or len(printed) == 300:
                        problems.append(f"{len(printed)} printed on the full disk")
                accounted(folder, claimed, printed, mode, 300, problems)
                checks.expect(f"{mode}: standard output {target}: exit 1, one line, "
                              f"none lost", problems)
            # A reader of 5 lines on a 4 KiB pipe, with 2000 tasks waiting.
            base = os.path.join(root, f"{mode}-pipe")
            folder, claimed = os.path.join(base, "tasks"), os.path.join(base, "claimed")
            make_tasks(folder, 2000)
            where = ["--claim", claimed] if mode == "claim" else ["--delete"]
            r_end, w_end = os.pipe()
            fcntl.fcntl(w_end, F_SETPIPE_SZ, 4096)
            w = subprocess.Popen(tool.watch(folder, *where, "--json"), stdout=w_end,
                                 stderr=subprocess.PIPE)
            os.close(w_end)
            got = b""
            while got.count(b"\n") < 5:
                byte = os.read(r_end, 1)
                if not byte:
                    break
                got += byte
            os.close(r_end)
            problems = []
            try:
                _, err = w.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                w.kill()
                _, err = w.communicate()
                problems.append("watch did not end when its reader went")
            read = parse_lines(got.decode(), problems, "reader")
            shortest = min(len(line) for line in got.split(b"\n")[:5]) + 1
            bound = 5 + 4096 // (shortest - 8) + 1
            gone = 2000 - len(task_files(folder))
            if w.returncode != 1 or "cannot write to standard output" not in err.decode():
                problems.append(f"exit {w.returncode}: {err[-300:]!r}")
            if gone > bound:
                problems.append(f"{gone} tasks taken, more than the 5 lines read and the "
                                f"pipe's 4 KiB hold ({bound})")
            names = {os.path.basename(o["file"]) for o in read}
            waiting = set(task_files(folder))
            if names & waiting:
                problems.append("a line read names a task left waiting")
            if [f for f in os.listdir(folder) if f.startswith(".task_")]:
                problems.append("tasks left under private names")
            if mode == "claim":
                done = set(task_files(claimed))
                if not names <= done:
                    problems.append("a line read names a task not in DIR")
                if waiting | done != {task_name(1000 + i) for i in range(2000)}:
                    problems.append("tasks lost")
            print(f"    {mode}: {gone} taken of 2000 for 5 lines read (bound {bound})")
            checks.expect(f"{mode}: a reader that takes 5 lines of a 4 KiB pipe: none "
                          f"taken without its line written", problems)
    finally:
        if disk:
            subprocess.run(["umount", "-l", disk])


def windows(tool, args, checks, root):
    """Under Wine: commands through cmd /c, a success and a failure, their
    output prefixed, the task's JSON on standard input."""
    if not tool.wine:
        raise Skip("for the Windows builds under Wine")
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    for i in (1, 2):
        write(os.path.join(folder, task_name(10 + i)), LINE.format(id=i))
    command = ('echo count=%TASKDROP_COUNT% attempt=%TASKDROP_ATTEMPT% & find "Field1" & '
               'if %TASKDROP_FIELD1%==2 (echo bad %TASKDROP_FIELD1% 1>&2 & exit 3)')
    r = subprocess.run(tool.watch(tool.path(folder), "--claim", tool.path(claimed), "--once",
                                  "--json", "--attempts", "2", "--retry-delay", "0.1",
                                  "--exec", command), capture_output=True, timeout=120)
    problems = []
    err = r.stderr.decode("utf-8", "replace")
    failed = os.path.join(claimed, "failed")
    if r.returncode != 0:
        problems.append(f"exit {r.returncode}: {err[-300:]!r}")
    if task_files(claimed) != [task_name(11)] or task_files(folder):
        problems.append(f"done {task_files(claimed)}, waiting {task_files(folder)}")
    for want in (f"{task_name(11)}: count=11 attempt=1", f"{task_name(12)}: count=12 attempt=2",
                 f'{task_name(11)}: {{"file":', '"Field1":1,', f"{task_name(12)}: bad 2"):
        if want not in err:
            problems.append(f"not on stderr: {want!r}")
    try:
        with open(os.path.join(failed, task_name(12) + ".error.json")) as f:
            record = json.load(f)
        if record["exit"] != 3 or record["attempts"] != 2 or "bad 2" not in record["stderr"]:
            problems.append(f"record {record}")
    except (OSError, ValueError) as e:
        problems.append(f"no record: {e}")
    reports = parse_lines(r.stdout.decode(), problems, "watch")
    if [o.get("count") for o in reports] != [12] or "failed" not in reports[0].get("error", ""):
        problems.append(f"reported {reports}")
    checks.expect("Windows: cmd /c commands, one done, one failed with its record", problems)


def stop(tool, args, checks, root):
    """Ctrl+C while a command that ignores SIGTERM runs: the first says what
    watch waits for and that a second ends it now, the second does; the
    summary says the task was left in progress, and status calls that an
    interrupted run (the owner stopped), not a fault; the next watch takes
    the task back and does it."""
    if tool.wine:
        raise Skip("Ctrl+C is SIGINT to a Linux watch")
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    started = os.path.join(root, "started")
    write(os.path.join(folder, task_name(21)), LINE.format(id=21))
    command = f"trap '' TERM; touch {started}; while :; do sleep 0.1; done"
    w = subprocess.Popen(tool.watch(folder, "--claim", claimed, "--json", "--exec", command),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        w.send_signal(signal.SIGINT)
        time.sleep(1.5)
        if w.poll() is not None:
            problems.append(f"watch ended at the first Ctrl+C (exit {w.returncode})")
        first = time.monotonic()
        w.send_signal(signal.SIGINT)
        _, err = w.communicate(timeout=30)
        took = time.monotonic() - first
    finally:
        if w.poll() is None:
            w.kill()
            w.wait()
    err = err.decode("utf-8", "replace") if w.returncode is not None else ""
    if w.returncode != 0:
        problems.append(f"exit {w.returncode}: {err[-300:]!r}")
    if took > 5:
        problems.append(f"the second Ctrl+C ended the command after {took:.1f} s, not at once")
    for want in ("stopping: waiting for 1 command to end", "stop again (Ctrl+C) to end them now",
                 "ending the commands now",
                 "1 task left in progress by the stop, for the next watch to take back"):
        if want not in err:
            problems.append(f"not said: {want!r} in {err!r}")
    checks.expect("Ctrl+C during --exec: what it waits for, a second one ends the command now, "
                  "the task left in progress said", problems)

    problems = []
    r = subprocess.run([tool.exe, "status", folder, "--claim", claimed, "--json"],
                       capture_output=True, timeout=60)
    s = json.loads(r.stdout or b"{}")
    states = [(o.get("state"), o.get("tasks")) for o in s.get("in_progress", [])]
    if r.returncode != 0 or states != [("stopped", 1)] or s.get("attention"):
        problems.append(f"exit {r.returncode}, owners {states}, attention {s.get('attention')}")
    r = subprocess.run(tool.watch(folder, "--claim", claimed, "--once", "--exec", "true"),
                       capture_output=True, timeout=60)
    if r.returncode != 0 or task_files(claimed) != [task_name(21)] or running_names(claimed):
        problems.append(f"the next watch: exit {r.returncode}, done {task_files(claimed)}, "
                        f"in progress {running_names(claimed)}: {r.stderr[-300:]!r}")
    if os.listdir(os.path.join(claimed, ".running")):
        problems.append(f"owner folders left: {os.listdir(os.path.join(claimed, '.running'))}")
    checks.expect("after a clean stop, status names the owner stopped (exit 0), and the next "
                  "watch does the task", problems)


CASES = {f.__name__: f for f in (storm, failures, stream, stop, windows)}


if __name__ == "__main__":
    sys.exit(run_case(CASES, "taskdrop-delivery-"))
