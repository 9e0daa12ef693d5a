#!/usr/bin/env python3
"""`taskdrop watch` against real writers and hostile folders.

  watch_consumer_test.py --taskdrop TOOL --probe PROBE_HOST --library LIBRARY CASE

CASE is one of: storm, storm_delete, failed_call, hostile, non_owner, held_open, held_many,
waiting_many, order, live, claim_names, lifetime, folders, example. TOOL may be a
Windows build's taskdrop.exe with --wine RUNNER (PROBE_HOST and LIBRARY then are
the Windows ones too).
Exits 0 when every check passed, 1 when one failed, 77 when the case cannot
run here, saying why.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Skip, run_all  # noqa: E402
from watch_tool import (is_task, parse_lines, readings, run_case, stop_consumers,  # noqa: E402
                        storm_text, task_name, write, written_calls)

LINE = "{id};{id};x;0.50000;-0.50000;0.00000;0.000;{process};y\r\n"


def run_once(tool, folder_args, timeout=30, user=None):
    cmd = tool.watch(*folder_args)
    preexec = None
    if user is not None:
        pw = pwd.getpwnam(user)

        def preexec():
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, preexec_fn=preexec)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode()


def storm(tool, args, checks, root, delete=False):
    """Writers in processes of many threads, texts up to 16 MiB with ";"
    and CR LF, three claiming consumers; leftovers of failed calls made by
    hand must be reported abandoned, once, and never emitted. With `delete`,
    three consumers with --delete instead (and no leftovers, which they
    leave in place)."""
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    leftovers = {} if delete else {
        task_name(41): "", task_name(42): "42;a;b;0.50000;",
        task_name(43): "43;a;b;0.50000;-0.50000;0.00000;0.000;1;y"}
    mode = ["--delete"] if delete else ["--claim", tool.path(claimed)]
    for leaf, content in leftovers.items():
        write(os.path.join(folder, leaf), content)
    # Their output goes to files: a pipe nobody reads would stop them.
    # --quiet: standard error holds only what went wrong.
    outs = [(open(os.path.join(root, f"consumer-{n}.out"), "w+b"),
             open(os.path.join(root, f"consumer-{n}.err"), "w+b")) for n in range(3)]
    consumers = [subprocess.Popen(
        tool.watch(tool.path(folder), *mode, "--json", "--abandon", "2",
                   "--interval", "200", "--quiet"),
        stdout=out, stderr=err) for out, err in outs]
    logs, writers = [], []
    for p in range(args.processes):
        log = os.path.join(root, f"storm-{p}.log")
        logs.append(log)
        writers.append(tool.host.command(
            "storm", tool.path(tool.host.library), tool.path(folder), str(p),
            str(args.threads), str(args.calls), tool.path(log)))
    problems = []
    try:
        codes = run_all(writers, 300)
        problems += [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c]
        # Every task claimed and every leftover moved: then nothing is in
        # flight, and stopping the consumers loses nothing.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(
                "task_" in n for n in os.listdir(folder)):
            time.sleep(0.1)
        # Files of any name: also the private names of --delete's claims.
        left = sorted(os.listdir(folder))
        # A task taken is printed at the end of its pass; where a stop cannot
        # wait for that (Wine ends at SIGTERM), wait until the output rests.
        sizes, quiet = None, time.monotonic()
        while time.monotonic() - quiet < 1 and time.monotonic() < deadline:
            now = [os.fstat(out.fileno()).st_size for out, _ in outs]
            if now != sizes:
                sizes, quiet = now, time.monotonic()
            time.sleep(0.1)
        if left:
            problems.append(f"{len(left)} files never taken, e.g. {left[:3]}")
    finally:
        outputs = stop_consumers(consumers, outs)
    written = written_calls(logs, problems)
    emitted, abandoned = {}, {}
    for n, (out, err) in enumerate(outputs):
        if err.strip():
            problems.append(f"consumer {n} said: {err.strip()[:300]}")
        for obj in parse_lines(out, problems, f"consumer {n}"):
            leaf = os.path.basename(tool.native(obj.get("file", "")).split(".dat")[0] + ".dat")
            if not is_task(obj):
                if "abandoned" in obj.get("error", ""):
                    abandoned.setdefault(leaf, []).append(obj)
                else:
                    problems.append(f"consumer {n} reported {obj}")
                continue
            f = readings(obj)[0]
            emitted.setdefault(f["Field1"], []).append((n, obj))
    for call_id, length in written.items():
        got = emitted.get(call_id, [])
        if len(got) != 1:
            problems.append(f"call {call_id} emitted {len(got)} times")
            continue
        obj = got[0][1]
        want_texts = (str(call_id), storm_text(call_id, length), f"n;\r\n{call_id}")
        fits = [r for r in readings(obj)
                if (r["Field2"], r["Field3"], r["Field9"]) == want_texts
                and r["Field8"] == call_id // 1000000 and r["Field4"] == 0.5
                and r["Field5"] == -1e300 and r["Field6"] == 1e18
                and abs(r["Field7"] + 0.063) < 1e-9]
        if not fits:
            r = readings(obj)[0]
            problems.append(f"call {call_id}: fields differ (Field3 of {len(r['Field3'])} "
                            f"bytes, want {length})")
        if not delete and not os.path.isfile(tool.native(obj["file"])):
            problems.append(f"call {call_id}: claimed file {obj['file']} is missing")
    for call_id in set(emitted) - set(written):
        problems.append(f"{call_id} emitted but its call did not return 0")
    for leaf in leftovers:
        reports = abandoned.get(leaf, [])
        if len(reports) != 1:
            problems.append(f"leftover {leaf} reported abandoned {len(reports)} times: "
                            f"{reports}")
        if not os.path.exists(os.path.join(claimed, "abandoned", leaf)):
            problems.append(f"leftover {leaf} is not in abandoned/")
    # What the consumers did with what was written is checked above; how
    # many calls a loaded machine managed is no check of them.
    if not written:
        problems.append("no call wrote a file: nothing to consume")
    big = sum(1 for v in written.values() if v > 1 << 20)
    print(f"    {len(written)} written ({big} over 1 MiB), "
          f"{sum(len(v) for v in emitted.values())} emitted by 3 consumers")
    checks.expect(f"storm: each written task emitted once, whole, across three "
                  f"{'deleting' if delete else 'claiming'} consumers; leftovers abandoned",
                  problems)


def storm_delete(tool, args, checks, root):
    storm(tool, args, checks, root, delete=True)


def failed_call(tool, args, checks, root):
    """A call that fails on a full disk leaves a partial file: reported
    abandoned once, moved aside, never emitted."""
    if tool.wine:
        raise Skip("needs a Linux tmpfs mount")
    if os.geteuid() != 0:
        raise Skip("mounting a small tmpfs needs root")
    disk = os.path.join(root, "disk")
    os.mkdir(disk)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Skip(f"cannot mount tmpfs: {r.stderr.strip()}")
    problems = []
    try:
        folder = os.path.join(disk, "tasks")
        os.mkdir(folder)
        out = os.path.join(root, "big.out")
        subprocess.run(tool.host.command("big", tool.host.library, folder, "1", out),
                       timeout=60, check=True)
        result = open(out).read().split()[0]
        if result != "2":
            problems.append(f"the call on a full disk returned {result}, not 2")
        claim = os.path.join(disk, "claimed")
        # Its writer has closed it: a leftover at once, in the one pass of
        # --once, though younger than --abandon.
        code, text, err = run_once(tool, [folder, "--claim", claim, "--json", "--once",
                                          "--abandon", "60"])
        objs = parse_lines(text, problems, "first look")
        if code != 0 or len(objs) != 1 or "abandoned" not in objs[0].get("error", ""):
            problems.append(f"leftover: exit {code}, printed {objs[:2]} {err}")
        code, text, err = run_once(tool, [folder, "--claim", claim, "--json", "--once"])
        if code != 0 or parse_lines(text, problems, "second look"):
            problems.append(f"reported again: exit {code}, printed {text!r} {err}")
        if len(os.listdir(os.path.join(claim, "abandoned"))) != 1:
            problems.append("the leftover is not in abandoned/")
    finally:
        subprocess.run(["umount", "-l", disk])
    checks.expect("a call failed on a full disk: its file is abandoned, not emitted",
                  problems)


def hostile(tool, args, checks, root):
    """A symbolic link to a task outside, a FIFO, a directory and an
    oversized task under task names: each reported, never emitted or moved,
    and --once ends, with exit 1 for the errors it reported."""
    folder, outside = os.path.join(root, "tasks"), os.path.join(root, "outside")
    os.mkdir(folder)
    os.mkdir(outside)
    write(os.path.join(outside, "secret"), LINE.format(id=666, process=0))
    os.symlink(os.path.join(outside, "secret"), os.path.join(folder, task_name(1)))
    os.mkfifo(os.path.join(folder, task_name(2)))
    write(os.path.join(folder, task_name(3)),
          f"3;{'z' * 200};x;0.50000;-0.50000;0.00000;0.000;0;y\r\n")
    os.mkdir(os.path.join(folder, task_name(4)))
    write(os.path.join(folder, task_name(5)), LINE.format(id=5, process=0))
    expected = {1: "symbolic link", 2: "not a regular file", 3: "larger than --max-size",
                4: "not a regular file"}
    for claim in ([], ["--claim", os.path.join(root, "claimed")]):
        problems = []
        try:
            code, text, err = run_once(tool, [folder, "--once", "--json", "--max-size",
                                              "100", *claim], timeout=20)
        except subprocess.TimeoutExpired:
            checks.expect(f"hostile folder {claim}: --once ends", ["it did not end"])
            continue
        objs = parse_lines(text, problems, "watch")
        tasks = [o for o in objs if is_task(o)]
        if [o["count"] for o in tasks] != [5]:
            problems.append(f"emitted {tasks}")
        for count, why in expected.items():
            got = [o for o in objs if o.get("count") == count and not is_task(o)]
            if len(got) != 1 or why not in got[0].get("error", ""):
                problems.append(f"{task_name(count)}: {got}, expected one '{why}'")
        if "666" in text:
            problems.append("the link's target was read")
        for count in expected:
            if not os.path.lexists(os.path.join(folder, task_name(count))):
                problems.append(f"{task_name(count)} was moved")
        if code != 1 or "1 taken, 0 abandoned, 4 errors" not in err:
            problems.append(f"exit {code}: {err}")
        checks.expect(f"hostile folder{' with --claim' if claim else ''}: reported, "
                      "never emitted, --once ends", problems)
        write(os.path.join(folder, task_name(5)), LINE.format(id=5, process=0))


def non_owner(tool, args, checks, root):
    """A consumer that owns neither the files nor CAP_LEASE cannot ask the
    kernel whether a writer holds a file: it waits for the file to settle."""
    if tool.wine:
        raise Skip("leases are Linux")
    if os.geteuid() != 0:
        raise Skip("needs root to own the files and run the consumer as nobody")
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    os.chmod(root, 0o755)
    problems = []
    write(os.path.join(folder, task_name(1)), LINE.format(id=1, process=0))
    held = open(os.path.join(folder, task_name(2)), "wb")
    held.write(b"2;2;x;0.5")
    held.flush()
    try:
        start = time.monotonic()
        code, text, err = run_once(tool, [folder, "--once", "--json", "--settle", "300"],
                                   user="nobody")
        took = time.monotonic() - start
        objs = parse_lines(text, problems, "watch")
        if [o.get("count") for o in objs if is_task(o)] != [1]:
            problems.append(f"emitted {objs}")
        if took < 0.3:
            problems.append(f"ended after {took:.3f} s, before the settle time")
        if code != 0:
            problems.append(f"exit {code}: {err}")
    finally:
        held.close()
    checks.expect("a non-owner consumer takes settled files only", problems)


def held_open(tool, args, checks, root):
    """A file whose writer still holds it open is never taken, even when it
    looks whole (a text may end in CR LF) and long unchanged; once closed,
    it is taken at once."""
    if tool.wine:
        raise Skip("a Linux process cannot hold a file open the Windows way")
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    problems = []
    held = open(os.path.join(folder, task_name(1)), "wb")
    # The whole record of a call whose Field9 goes on with "\r\nmore".
    held.write(LINE.format(id=1, process=0).encode())
    held.flush()
    try:
        time.sleep(0.3)
        code, text, err = run_once(tool, [folder, "--once", "--json", "--abandon", "1",
                                          "--settle", "100"])
        if parse_lines(text, problems, "watch") or code != 0:
            problems.append(f"while open: exit {code}, printed {text!r} {err}")
    finally:
        held.close()
    code, text, err = run_once(tool, [folder, "--once", "--json", "--abandon", "1"])
    objs = parse_lines(text, problems, "watch")
    if [o.get("count") for o in objs if is_task(o)] != [1]:
        problems.append(f"once closed: printed {objs}")
    checks.expect("a file its writer holds open is never taken", problems)


HOLDER = """
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
fds = [os.open(os.path.join(folder, "task_%014d.dat" % (630000000000 + i)),
               os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644) for i in range(n)]
for fd in fds:
    # A whole record that a text ending in CR LF would go on from.
    os.write(fd, b"1;1;x;0.50000;-0.50000;0.00000;0.000;0;y\\r\\n")
print("ready", flush=True)
sys.stdin.read()
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def held_many(tool, args, checks, root):
    """500 files held open by their writer: watch waits for their close
    events and looks at each again after a growing wait, at a small share of
    a core; once closed, they are taken."""
    if tool.wine:
        raise Skip("a Linux process cannot hold a file open the Windows way")
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, folder, "500"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    problems = []
    w = None
    try:
        holder.stdout.readline()
        # Its output goes to a file: a pipe nobody reads would stop it.
        w = subprocess.Popen(tool.watch(folder, "--json", "--claim",
                                        os.path.join(root, "claimed")),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        c0, t0 = cpu_seconds(w.pid), time.monotonic()
        time.sleep(5)
        share = (cpu_seconds(w.pid) - c0) / (time.monotonic() - t0)
        print(f"    500 files held open: watch used {100 * share:.2f} % of a core")
        if share >= 0.02:
            problems.append(f"{100 * share:.1f} % of a core")
        holder.stdin.close()
        holder.wait(30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and os.listdir(folder):
            time.sleep(0.1)
        if os.listdir(folder):
            problems.append(f"{len(os.listdir(folder))} files left once closed")
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        if w is not None:
            w.send_signal(signal.SIGTERM)
            w.wait(60)
    checks.expect("500 files held open cost under 2 % of a core", problems)


def waiting_many(tool, args, checks, root):
    """100,000 files waiting to settle (a local folder judged as a share):
    watch's memory stays a small amount per name, and does not grow from scan
    to scan."""
    if tool.wine:
        raise Skip("reads the consumer's memory from /proc")
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    line = LINE.format(id=1, process=0).encode()
    for i in range(100000):
        with open(os.path.join(folder, task_name(1000000 + i)), "wb") as f:
            f.write(line)
    w = subprocess.Popen(tool.watch(folder, "--json", "--share", "--settle", "600000",
                                    "--interval", "500"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []

    def resident():
        with open(f"/proc/{w.pid}/status") as f:
            return {k: int(v.split()[0]) * 1024 for k, v in
                    (line.split(":", 1) for line in f) if k in ("VmRSS", "VmHWM")}
    try:
        time.sleep(4)
        early = resident()
        time.sleep(4)
        late = resident()
    finally:
        w.send_signal(signal.SIGTERM)
        out, _ = w.communicate(timeout=60)
    print(f"    100,000 files waiting: resident {early['VmRSS'] >> 20} MiB, then "
          f"{late['VmRSS'] >> 20} MiB (peak {late['VmHWM'] >> 20} MiB)")
    if late["VmHWM"] > 100000 * 1024 + (32 << 20):
        problems.append(f"peak {late['VmHWM'] >> 20} MiB: over 1 KiB per waiting file")
    if late["VmRSS"] > early["VmRSS"] * 1.1 + (4 << 20):
        problems.append("memory grows from scan to scan")
    if out.strip():
        problems.append(f"printed {out[:200]!r} before the files settled")
    checks.expect("100,000 files waiting cost little memory, the same at every scan",
                  problems)


def order(tool, args, checks, root):
    """Tasks found together come in count order, across folders, whatever
    the order of creation."""
    folders = [os.path.join(root, f"f{i}") for i in range(2)]
    for f in folders:
        os.mkdir(f)
    counts = [7, 3, 12, 1, 9, 4, 100000000000000, 5]
    for n, c in enumerate(counts):
        write(os.path.join(folders[n % 2], task_name(c)), LINE.format(id=n, process=0))
    problems = []
    code, text, err = run_once(tool, [*map(tool.path, folders), "--once", "--json"])
    got = [o.get("count") for o in parse_lines(text, problems, "watch")]
    if got != sorted(counts):
        problems.append(f"order {got}")
    checks.expect("tasks found together come in count order", problems)


def live(tool, args, checks, root):
    """A task written while watch runs is emitted, soon."""
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    problems = []
    w = subprocess.Popen(tool.watch(tool.path(folder), "--json", "--claim",
                                    tool.path(os.path.join(root, "claimed"))),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1.0 if tool.wine else 0.3)
        latencies = []
        for i in range(5):
            start = time.monotonic()
            subprocess.run(tool.host.command("one", tool.path(tool.host.library),
                                             tool.path(folder), str(i + 1)),
                           timeout=60)
            line = w.stdout.readline()
            latencies.append(time.monotonic() - start)
            obj = json.loads(line) if line.strip() else {}
            if not is_task(obj) or readings(obj)[0]["Field1"] != i + 1:
                problems.append(f"call {i + 1}: printed {line!r}")
                break
        # Loosely: the benchmark measures it.
        if latencies and max(latencies) > 10:
            problems.append(f"latencies {latencies}")
        print(f"    call to emit: {', '.join(f'{t * 1000:.0f}' for t in latencies)} ms")
    finally:
        w.kill()
        w.communicate()
    checks.expect("a task written while watch runs is emitted", problems)


def claim_names(tool, args, checks, root):
    """A clock set back repeats names: a task whose name is taken in the
    claim folder goes in beside it, never over it."""
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    os.mkdir(claimed)
    leaf = task_name(77)
    write(os.path.join(claimed, leaf), "earlier")
    write(os.path.join(claimed, leaf + ".1"), "earlier too")
    write(os.path.join(folder, leaf), LINE.format(id=77, process=0))
    problems = []
    code, text, err = run_once(tool, [tool.path(folder), "--once", "--json", "--claim",
                                      tool.path(claimed)])
    objs = parse_lines(text, problems, "watch")
    if len(objs) != 1 or os.path.basename(tool.native(objs[0].get("file", ""))) != leaf + ".2":
        problems.append(f"printed {objs}")
    if objs and objs[0].get("count") != 77:
        problems.append("the count is not the task's")
    if open(os.path.join(claimed, leaf)).read() != "earlier" or \
            open(os.path.join(claimed, leaf + ".1")).read() != "earlier too":
        problems.append("an earlier claimed file was replaced")
    if open(os.path.join(claimed, leaf + ".2"), newline="").read() != LINE.format(id=77, process=0):
        problems.append("the task is not under the free name")
    checks.expect("a name taken in the claim folder is kept, the task goes beside it",
                  problems)


def lifetime(tool, args, checks, root):
    """Without --claim or --delete each file is emitted once for its life; a
    file deleted and written again under its name is a new task."""
    folder = os.path.join(root, "tasks")
    os.mkdir(folder)
    path = os.path.join(folder, task_name(8))
    write(path, LINE.format(id=1, process=0))
    problems = []
    w = subprocess.Popen(tool.watch(tool.path(folder), "--json", "--interval", "100"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = w.stdout.readline()
        time.sleep(0.5)  # several rescans: the same file is not emitted again
        os.remove(path)
        time.sleep(0.3)
        write(path, LINE.format(id=2, process=0))
        second = w.stdout.readline()
        time.sleep(0.5)
    finally:
        w.send_signal(signal.SIGTERM)
        rest, _ = w.communicate()
    # A line that is not JSON is reported with its text, not as a traceback.
    objs = parse_lines(b"".join((first, second)).decode("utf-8", "replace"), problems,
                       "watch")
    ids = [readings(obj)[0]["Field1"] for obj in objs if is_task(obj)]
    if ids != [1, 2] or rest.strip():
        problems.append(f"emitted {ids}, then {rest[:200]!r}")
    checks.expect("each file once for its life; written again, a new task", problems)


def read_until(proc, want, seconds):
    """Lines of `proc`'s standard output until `want` of them came or the
    time is up (a thread reads, so that a silent watch cannot stall this)."""
    import queue
    import threading
    lines = queue.Queue()
    if not hasattr(proc, "reader"):
        proc.reader = threading.Thread(
            target=lambda: [lines.put(l) for l in iter(proc.stdout.readline, b"")],
            daemon=True)
        proc.lines = lines
        proc.reader.start()
    got, deadline = [], time.monotonic() + seconds
    while len(got) < want and time.monotonic() < deadline:
        try:
            got.append(json.loads(proc.lines.get(timeout=0.1)))
        except queue.Empty:
            pass
    return got


def folders(tool, args, checks, root):
    """The folders watch is given: each once, whatever it is called; a claim
    folder that cannot take the tasks refused at start; a folder or the claim
    folder that goes away said once, the others consumed meanwhile, and taken
    up again when it is back."""
    a, b = os.path.join(root, "a"), os.path.join(root, "b")
    claimed = os.path.join(root, "claimed")
    for f in (a, b):
        os.mkdir(f)
    write(os.path.join(a, task_name(1)), LINE.format(id=1, process=0))
    problems = []
    code, text, err = run_once(tool, [a, a, os.path.join(root, ".", "a"), "--once",
                                      "--json"])
    objs = parse_lines(text, problems, "watch")
    if [o.get("count") for o in objs] != [1] or code != 0 or "watched once" not in err:
        problems.append(f"one folder under three names: exit {code}, printed {objs} {err}")
    checks.expect("a folder given twice is watched once", problems)

    problems = []
    other = tempfile.mkdtemp(prefix="taskdrop-other-", dir="/dev/shm")
    try:
        if os.stat(other).st_dev == os.stat(a).st_dev:
            raise Skip("/dev/shm is on the test folder's file system")
        code, text, err = run_once(tool, [a, "--claim", os.path.join(other, "c"), "--json"])
        if code != 1 or text or "another file system" not in err:
            problems.append(f"another file system: exit {code}, printed {text!r} {err}")
        if not os.path.exists(os.path.join(a, task_name(1))):
            problems.append("a task was moved")
    finally:
        shutil.rmtree(other, ignore_errors=True)
    if os.geteuid() == 0:
        locked = os.path.join(root, "locked")
        os.mkdir(locked, 0o555)
        os.chmod(root, 0o755)
        os.chmod(a, 0o777)
        code, text, err = run_once(tool, [a, "--claim", locked, "--once"], user="nobody")
        if code != 1 or locked not in err or "Permission denied" not in err:
            problems.append(f"no permission: exit {code}, printed {text!r} {err}")
    checks.expect("a claim folder that cannot take the tasks is refused at start",
                  problems)

    problems = []
    w = subprocess.Popen(tool.watch(a, b, "--json", "--interval", "100", "--claim",
                                    claimed),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        read_until(w, 1, 10)  # the task already there
        shutil.rmtree(b)
        lost = read_until(w, 1, 10)
        if [(o.get("file"), "error" in o) for o in lost] != [(b, True)]:
            problems.append(f"lost folder: printed {lost}")
        write(os.path.join(a, task_name(2)), LINE.format(id=2, process=0))
        got = read_until(w, 1, 10)
        if [o.get("count") for o in got] != [2]:
            problems.append(f"the other folder: printed {got}")
        os.mkdir(b)
        time.sleep(0.3)
        write(os.path.join(b, task_name(3)), LINE.format(id=3, process=0))
        got = read_until(w, 1, 10)
        if [o.get("count") for o in got] != [3]:
            problems.append(f"the folder back: printed {got}")
        shutil.rmtree(claimed)
        write(os.path.join(a, task_name(4)), LINE.format(id=4, process=0))
        gone = read_until(w, 1, 10)
        if [(o.get("file"), "error" in o) for o in gone] != [(claimed, True)]:
            problems.append(f"lost claim folder: printed {gone}")
        time.sleep(0.3)
        if not os.path.exists(os.path.join(a, task_name(4))):
            problems.append("the task did not wait for the claim folder")
        os.mkdir(claimed)
        got = read_until(w, 1, 10)
        if [o.get("count") for o in got] != [4]:
            problems.append(f"the claim folder back: printed {got}")
    finally:
        w.send_signal(signal.SIGTERM)
        w.wait(30)
    err = w.stderr.read().decode()
    for said in (f"{b}: cannot read the folder", f"{b}: the folder is back",
                 f"{claimed}: the claim folder is gone", f"{claimed}: the folder is back"):
        if err.count(said) != 1:
            problems.append(f"said {err.count(said)} times: {said!r} in {err!r}")
    if w.returncode != 0:
        problems.append(f"exit {w.returncode}")
    checks.expect("a lost folder or claim folder is said once and taken up again",
                  problems)


def example(tool, args, checks, root):
    """examples/consumer.py has watch run it for each task: the tasks done,
    its output on standard error after each task's name; a missing
    taskdrop and Ctrl+C give a message, not a traceback."""
    folder, claimed = os.path.join(root, "tasks"), os.path.join(root, "claimed")
    os.mkdir(folder)
    for i in range(3):
        write(os.path.join(folder, task_name(10 + i)), LINE.format(id=10 + i, process=0))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "examples", "consumer.py")
    r = subprocess.run([sys.executable, script, "--taskdrop", tool.exe, "--once", "--jobs", "2",
                        folder, claimed], capture_output=True, text=True, timeout=60)
    problems = []
    want = [f"{task_name(10 + i)}: task {10 + i}: Field1={10 + i} Field2='{10 + i}'"
            for i in range(3)]
    got = sorted(line for line in r.stderr.splitlines() if ": task " in line)
    done = sorted(n for n in os.listdir(claimed) if n.startswith("task_"))
    if r.returncode != 0 or got != want or done != [task_name(10 + i) for i in range(3)]:
        problems.append(f"exit {r.returncode}, done {done}, printed {r.stdout!r} {r.stderr!r}")
    r = subprocess.run([sys.executable, script, "--taskdrop", os.path.join(root, "none"),
                        folder, claimed], capture_output=True, text=True, timeout=60)
    if r.returncode == 0 or "not found" not in r.stderr or "Traceback" in r.stderr:
        problems.append(f"without taskdrop: exit {r.returncode}, {r.stderr!r}")
    p = subprocess.Popen([sys.executable, script, "--taskdrop", tool.exe, folder, claimed],
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(1.0)
    os.killpg(p.pid, signal.SIGINT)  # as Ctrl+C reaches the terminal's group
    _, err = p.communicate(timeout=60)
    if p.returncode != 130 or "stopped" not in err or "Traceback" in err:
        problems.append(f"Ctrl+C: exit {p.returncode}, {err!r}")
    checks.expect("examples/consumer.py: tasks done by its --exec handler; no traceback "
                  "without taskdrop or on Ctrl+C", problems)


CASES = {f.__name__: f for f in (storm, storm_delete, failed_call, hostile, non_owner, held_open,
                                 held_many, waiting_many, order, live, claim_names, lifetime,
                                 folders, example)}


if __name__ == "__main__":
    sys.exit(run_case(CASES, "taskdrop-consumer-"))
