#!/usr/bin/env python3
"""`taskdrop watch` as a service and `taskdrop status`, run as the service
manager, a monitoring check and a person at a terminal run them.

  watch_service_test.py --taskdrop TOOL [--generator GEN --unit UNIT] [--wine RUNNER] CASE

CASE is one of: notify, status_line, watchdog, watchdog_stops, reload,
config, metrics, progress, status, status_read_only, generator,
windows_service. Under systemd's protocol the test plays the service
manager: a datagram socket of its own in NOTIFY_SOCKET, whose messages it
reads. TOOL may be a Windows build's taskdrop.exe with --wine RUNNER.
Exits 0 when every check passed, 1 when one failed, 77 when the case cannot
run here, saying why.
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Skip, run_case  # noqa: E402
from watch_tool import task_name, write  # noqa: E402

LINE = "{id};a;b;0.50000;0.00000;0.00000;0.000;0;z\r\n"


class Manager:
    """A service manager's notification socket: every datagram received,
    with the monotonic time it came."""
    made = 0

    def __init__(self, root, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        Manager.made += 1
        if abstract:
            name = f"taskdrop-test-{os.getpid()}-{Manager.made}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(root, f"notify-{Manager.made}")
            self.sock.bind(self.address)
        self.messages = []

    def env(self, **more):
        env = dict(os.environ, NOTIFY_SOCKET=self.address)
        for k in ("WATCHDOG_USEC", "WATCHDOG_PID"):
            env.pop(k, None)
        env.update(more)
        return env

    def collect(self, seconds, until=None):
        """Messages for `seconds`, or until one for which until(m) holds;
        the new ones."""
        new = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                break
            m = self.sock.recv(4096).decode()
            new.append((time.monotonic(), m))
            if until and until(m):
                break
        self.messages += new
        return new

    def close(self):
        self.sock.close()


def save(tool, folder, n):
    """Writes task n into folder with the command's save (the library)."""
    r = subprocess.run(tool.command("save", folder, str(n), "a", "b", "0.5", "0", "0", "0",
                                    "0", "z"), capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"save: {r.returncode} {r.stderr!r}")


class Tool:
    def __init__(self, args):
        self.exe, self.wine = args.taskdrop, args.wine

    def command(self, *args):
        cmd = [self.exe, *args]
        return [self.wine, *cmd] if self.wine else cmd

    def path(self, p):
        return "Z:" + p.replace("/", "\\") if self.wine else p


class Watch:
    """taskdrop watch in the background, its output in files."""

    started = []  # every watch started, so that none outlives its case

    def __init__(self, tool, root, args, env=None, name="watch"):
        self.out_path = os.path.join(root, f"{name}.out")
        self.err_path = os.path.join(root, f"{name}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(tool.command("watch", *args), stdout=out,
                                         stderr=err, env=env)
        Watch.started.append(self)

    # Read through opens of their own: a seek on the descriptor watch writes
    # through would move watch's own offset, and its next line would land
    # over the first ones.
    def lines(self):
        with open(self.out_path, "rb") as out:
            data = out.read()
        # While watch runs, a line still being written is not looked at yet.
        ended = self.proc.poll() is not None
        whole = (data if ended else data[:data.rfind(b"\n") + 1]).decode()
        return [json.loads(l) for l in whole.splitlines() if l.strip()]

    def stderr(self):
        with open(self.err_path, "rb") as err:
            return err.read().decode("utf-8", "replace")

    def wait_lines(self, n, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if len(self.lines()) >= n:
                return True
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def folders(root, *names):
    paths = [os.path.join(root, n) for n in names]
    for p in paths:
        os.makedirs(p, exist_ok=True)
    return paths


def statuses(messages):
    return [(t, m[len("STATUS="):]) for t, m in messages if m.startswith("STATUS=")]


def notify(tool, args, checks, root):
    """READY once the folders are watched (a task written right after it
    is handed on by its close event, long before the rescan), at a path
    and in the abstract namespace; STOPPING on SIGTERM, then exit 0."""
    for abstract in (False, True):
        problems = []
        where = "abstract" if abstract else "path"
        manager = Manager(root, abstract)
        folder, claimed = folders(root, f"in-{where}", f"claimed-{where}")
        w = Watch(tool, root, [folder, "--claim", claimed, "--json", "--interval", "60000"],
                  env=manager.env(), name=f"notify-{where}")
        got = manager.collect(10, until=lambda m: "READY=1" in m)
        if not got or not got[-1][1].startswith("READY=1"):
            problems.append(f"no READY=1 first: {got}")
        elif len(got) != 1:
            problems.append(f"before READY: {got[:-1]}")
        save(tool, folder, 7)
        if not w.wait_lines(1, 5):
            problems.append("a task written after READY was not handed on within 5 s: "
                            "the folder was not watched yet")
        manager.collect(0.3)
        w.proc.send_signal(signal.SIGTERM)
        end = manager.collect(10, until=lambda m: "STOPPING=1" in m)
        if not any("STOPPING=1" in m for _, m in end):
            problems.append(f"no STOPPING=1 after SIGTERM: {end}")
        code = w.stop()
        if code != 0:
            problems.append(f"exit {code}: {w.stderr()}")
        if sum("READY=1" in m for _, m in manager.messages) != 1:
            problems.append(f"READY not once: {manager.messages}")
        manager.close()
        checks.expect(f"READY once watching, STOPPING on SIGTERM ({where} socket)", problems)
    # A watch that cannot start (its claim folder under a regular file) tells
    # no READY: it never watched.
    plain = os.path.join(root, "plain")
    write(plain, "a file, not a folder")
    for extra in ([], ["--exec", "true"]):
        problems = []
        manager = Manager(root)
        folder = folders(root, "in-refused")[0]
        w = Watch(tool, root, [folder, "--claim", os.path.join(plain, "sub"), *extra],
                  env=manager.env(), name="refused")
        code = w.proc.wait(30)
        got = manager.collect(0.5)
        if code != 1 or any("READY=1" in m for _, m in got):
            problems.append(f"exit {code}, told {got}: {w.stderr()!r}")
        manager.close()
        checks.expect(f"no READY from a watch that cannot start {extra}", problems)


def status_line(tool, args, checks, root):
    """A STATUS line every --interval: what was taken, what waits (and is
    being written), the oldest one's age."""
    problems = []
    manager = Manager(root)
    folder, claimed = folders(root, "in", "claimed")
    w = Watch(tool, root, [folder, "--claim", claimed, "--json", "--interval", "300"],
              env=manager.env())
    manager.collect(10, until=lambda m: "READY=1" in m)
    save(tool, folder, 1)
    save(tool, folder, 2)
    # A writer that holds its file open, half written.
    held = open(os.path.join(folder, task_name(12345)), "wb")
    held.write(b"3;a;b;")
    held.flush()
    got = statuses(manager.collect(3))
    w.stop()
    held.close()
    if not 6 <= len(got) <= 14:
        problems.append(f"{len(got)} STATUS lines in 3 s at an interval of 300 ms")
    gaps = sorted(b[0] - a[0] for a, b in zip(got, got[1:]))
    if gaps and not 0.15 <= gaps[len(gaps) // 2] <= 0.6:
        problems.append(f"median gap {gaps[len(gaps) // 2]:.3f} s, not about 0.3 s")
    last = got[-1][1] if got else ""
    if not re.fullmatch(r"taken 2, waiting 1 \(1 being written\), oldest [0-9.]+ (s|min.*|h.*)",
                        last):
        problems.append(f"last STATUS: {last!r}")
    checks.expect("STATUS every interval: taken, waiting, being written, oldest", problems)

    # A manager that does not read: its queue fills (a few datagrams), and
    # the loop goes on without waiting for it.
    problems = []
    deaf = Manager(root)
    w = Watch(tool, root, [folder, "--claim", claimed, "--json", "--interval", "50"],
              env=deaf.env(WATCHDOG_USEC="100000"), name="deaf")
    time.sleep(2)
    save(tool, folder, 4)
    if not w.wait_lines(1, 10):
        problems.append("a task not handed on while the manager's queue is full")
    if w.stop() != 0:
        problems.append(f"said {w.stderr()!r}")
    deaf.close()
    checks.expect("a manager that does not read does not stop the loop", problems)


def watchdog(tool, args, checks, root):
    """WATCHDOG=1 at half of WATCHDOG_USEC, where the watchdog is the
    watch's: none without WATCHDOG_USEC, none when WATCHDOG_PID names
    another process, pings when it names the watch's own."""
    folder = folders(root, "in")[0]
    cases = [("WATCHDOG_USEC=400000", {"WATCHDOG_USEC": "400000"}, True, False),
             ("no WATCHDOG_USEC", {}, False, False),
             ("WATCHDOG_PID another's", {"WATCHDOG_USEC": "400000",
                                         "WATCHDOG_PID": str(os.getpid())}, False, False),
             ("WATCHDOG_PID its own", {"WATCHDOG_USEC": "400000"}, True, True)]
    for label, env, pings, own_pid in cases:
        problems = []
        manager = Manager(root)
        cmd_args = [folder, "--interval", "60000"]
        if own_pid:
            # The shell's pid is the watch's once it execs.
            cmd = ["sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh",
                   *tool.command("watch", *cmd_args)]
            proc = subprocess.Popen(cmd, env=manager.env(**env), stderr=subprocess.DEVNULL)
        else:
            proc = subprocess.Popen(tool.command("watch", *cmd_args), env=manager.env(**env),
                                    stderr=subprocess.DEVNULL)
        manager.collect(10, until=lambda m: "READY=1" in m)
        got = [t for t, m in manager.collect(2.2) if m == "WATCHDOG=1"]
        proc.terminate()
        proc.wait(30)
        manager.close()
        if not pings:
            if got:
                problems.append(f"{len(got)} pings")
        else:
            if not 6 <= len(got) <= 16:
                problems.append(f"{len(got)} pings in 2.2 s at 200 ms")
            gaps = [b - a for a, b in zip(got, got[1:])]
            if gaps and max(gaps) > 0.4:
                problems.append(f"a gap of {max(gaps):.3f} s, beyond the watchdog's 0.4 s")
        checks.expect(f"watchdog: {label}", problems)


def watchdog_stops(tool, args, checks, root):
    """A watch whose loop is stopped (SIGSTOP) stops pinging, so that the
    service manager's watchdog fires; it pings again once it goes on."""
    problems = []
    manager = Manager(root)
    folder = folders(root, "in")[0]
    w = Watch(tool, root, [folder, "--interval", "60000"],
              env=manager.env(WATCHDOG_USEC="200000"))
    manager.collect(10, until=lambda m: "READY=1" in m)
    before = [t for t, m in manager.collect(1) if m == "WATCHDOG=1"]
    w.proc.send_signal(signal.SIGSTOP)
    manager.collect(0.2)  # what was sent before it stopped
    stopped = [t for t, m in manager.collect(1.5) if m == "WATCHDOG=1"]
    w.proc.send_signal(signal.SIGCONT)
    after = [t for t, m in manager.collect(1) if m == "WATCHDOG=1"]
    w.stop()
    manager.close()
    if len(before) < 5:
        problems.append(f"{len(before)} pings in 1 s before the stop")
    if stopped:
        problems.append(f"{len(stopped)} pings while stopped")
    if len(after) < 5:
        problems.append(f"{len(after)} pings in 1 s after SIGCONT")
    checks.expect("a stopped loop stops the watchdog's pings", problems)


def reload(tool, args, checks, root):
    """SIGHUP with --config: RELOADING, the file read again, READY; the new
    folders watched, the counters kept; a broken file leaves the settings
    before. Without --config, SIGHUP ends watch (a hang-up)."""
    problems = []
    manager = Manager(root)
    first, second, claimed = folders(root, "in", "in two; $HOME", "claimed")
    conf = os.path.join(root, "watch.conf")
    write(conf, f"folder = {first}\nclaim = {claimed}\njson\ninterval = 200\n")
    w = Watch(tool, root, ["--config", conf], env=manager.env())
    manager.collect(10, until=lambda m: "READY=1" in m)
    save(tool, first, 1)
    if not w.wait_lines(1, 10):
        problems.append("first task not handed on")
    write(conf, f"folder = {first}\nfolder = {second}\nclaim = {claimed}\njson\n"
                "interval = 200\n")
    manager.collect(0.2)
    w.proc.send_signal(signal.SIGHUP)
    got = manager.collect(10, until=lambda m: "READY=1" in m)
    kinds = [m.split("=")[0] for _, m in got if not m.startswith(("STATUS", "WATCHDOG"))]
    if kinds != ["RELOADING", "READY"]:
        problems.append(f"after SIGHUP: {got}")
    save(tool, second, 2)
    if not w.wait_lines(2, 10):
        problems.append("a task in the folder added by the reload was not handed on")
    taken = statuses(manager.collect(1))
    if not taken or not taken[-1][1].startswith("taken 2,"):
        problems.append(f"counters after the reload: {taken[-1:]}")
    write(conf, "colour = red\n")
    w.proc.send_signal(signal.SIGHUP)
    manager.collect(10, until=lambda m: "READY=1" in m)
    save(tool, second, 3)
    if not w.wait_lines(3, 10):
        problems.append("after a broken file: the settings before were not kept")
    code = w.stop()
    err = w.stderr()
    if code != 0:
        problems.append(f"exit {code}: {err}")
    for said in (f"read {conf} again", f"watching {first} (", f"{second} (",
                 "watch has no setting colour; going on with the settings before",
                 "3 taken, 0 abandoned, 0 errors"):
        if said not in err:
            problems.append(f"not said: {said!r} in {err!r}")
    manager.close()
    checks.expect("SIGHUP reads the settings file again", problems)

    problems = []
    # With --exec: a command running when SIGHUP comes ends, and the watch
    # after the reload takes its task back at once (the process is the same)
    # and runs it again; nothing stays in progress.
    manager = Manager(root)
    tasks, done = folders(root, "exec-in", "exec-done")
    marks = os.path.join(root, "runs")
    write(conf, f"folder = {tasks}\nclaim = {done}\nexec = echo run >> {marks}; sleep 2\n"
                "interval = 200\nreclaim-after = 1\n")
    w = Watch(tool, root, ["--config", conf], env=manager.env(), name="exec")
    manager.collect(10, until=lambda m: "READY=1" in m)
    save(tool, tasks, 9)
    deadline = time.monotonic() + 10
    while not os.path.exists(marks) and time.monotonic() < deadline:
        time.sleep(0.05)
    w.proc.send_signal(signal.SIGHUP)
    manager.collect(20, until=lambda m: "READY=1" in m)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not any(
            n.startswith("task_") for n in os.listdir(done)):
        time.sleep(0.1)
    code = w.stop()
    running = [os.path.join(d, n) for d, _, files in os.walk(os.path.join(done, ".running"))
               for n in files if n.startswith("task_")]
    if not any(n.startswith("task_") for n in os.listdir(done)) or running:
        problems.append(f"done: {os.listdir(done)}, in progress: {running}: {w.stderr()}")
    if code != 0 or open(marks).read().count("run") != 2:
        problems.append(f"exit {code}, runs {open(marks).read()!r}")
    manager.close()
    checks.expect("SIGHUP with --exec: the task running is taken back at once and done",
                  problems)

    problems = []
    w = Watch(tool, root, [first, "--interval", "200"], name="hangup")
    time.sleep(0.5)
    w.proc.send_signal(signal.SIGHUP)
    try:
        code = w.proc.wait(10)
        if code != 0:
            problems.append(f"exit {code}")
    except subprocess.TimeoutExpired:
        problems.append("still running after SIGHUP")
        w.stop(signal.SIGKILL)
    checks.expect("SIGHUP without --config ends watch", problems)


def config(tool, args, checks, root):
    """Settings file values taken as they are: folders with spaces, quotes,
    "$" and ";"; wrong files exit 64 naming the line."""
    problems = []
    # (Windows names hold no '"' and end in no space.)
    names = ["in box", "a'b", "$HOME;x"] if tool.wine else ["in box", "a'b\"c", "$HOME;x",
                                                            " padded "]
    paths = folders(root, *names)
    claimed = folders(root, "claimed here")[0]
    lines = [f'folder = "{tool.path(p)}"' if p.endswith(" ") else
             f"folder = {tool.path(p)}" for p in paths]
    conf = os.path.join(root, "watch.conf")
    write(conf, "# the folders\r\n" + "\r\n".join(lines) +
          f"\r\nclaim = {tool.path(claimed)}\r\njson\r\nonce\r\nquiet\r\ngroup = nobody\r\n")
    for n, p in enumerate(paths):
        write(os.path.join(p, task_name(100 + n)), LINE.format(id=n))
    r = subprocess.run(tool.command("watch", "--config", tool.path(conf)),
                       capture_output=True, timeout=120)
    got = sorted(json.loads(l)["fields"]["Field1"] for l in r.stdout.decode().splitlines())
    if r.returncode != 0 or got != list(range(len(names))) or r.stderr:
        problems.append(f"exit {r.returncode}, took {got}, said {r.stderr!r}")
    if sorted(n for n in os.listdir(claimed) if n.startswith("task_")) != sorted(
            task_name(100 + n) for n in range(len(names))):
        problems.append(f"claimed: {os.listdir(claimed)}")
    checks.expect("a settings file's folders taken as they are", problems)

    bad = [("colour = red\n", "watch.conf:2: watch has no setting colour"),
           ("json = yes\n", "watch.conf:2: json is a switch"),
           ("claim\n", "watch.conf:2: claim needs a value"),
           ("Folder = /x\n", "watch.conf:2: expected KEY = VALUE"),
           ("retry_delay = 2\n", "watch.conf:2: watch has no setting retry_delay (keys are "
                                 "written with -: retry-delay)"),
           ("interval = 1s\n", "watch.conf:2: interval must be a whole number from 1 ms to "
                               "86400000 ms, not '1s'"),
           ("max-size = 0\n", "watch.conf:2: max-size must be at least 1 byte, not '0'"),
           (f"folder = {tool.path(os.path.join(root, 'none'))}\n",
            f"watch.conf:2: folder '{tool.path(os.path.join(root, 'none'))}' does not exist"),
           (f"claim = {tool.path(claimed)} # the claims\n",
            'watch.conf:2: claim\'s value holds " #": a comment goes on a line of its own')]
    for text, said in bad:
        problems = []
        write(conf, f"folder = {tool.path(paths[0])}\n" + text)
        r = subprocess.run(tool.command("watch", "--config", tool.path(conf)),
                           capture_output=True, timeout=60)
        if r.returncode != 64 or said not in r.stderr.decode():
            problems.append(f"exit {r.returncode}: {r.stderr!r}")
        checks.expect(f"settings file refused: {text.strip()}", problems)
    r = subprocess.run(tool.command("watch", "--config", tool.path(os.path.join(root, "none"))),
                       capture_output=True, timeout=60)
    none = tool.path(os.path.join(root, "none"))
    checks.expect("a missing settings file exits 64 saying why",
                  [] if r.returncode == 64 and r.stderr.decode().strip() ==
                  f"taskdrop watch: cannot read {none}: No such file or directory"
                  else [f"exit {r.returncode}: {r.stderr!r}"])


def parse_metrics(text):
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        name, value = line.rsplit(" ", 1)
        values[re.sub(r'consumer="[^"]*",?', "", name).replace("{}", "")] = float(value)
    return values


def metrics(tool, args, checks, root):
    """--metrics FILE: the Prometheus text format, replaced whole every
    interval (a reader never sees half a file, no temporary file is left),
    with the counters, gauges and histogram of what was done."""
    problems = []
    folder, claimed, out = folders(root, "in", "claimed", "metrics")
    path = os.path.join(out, "taskdrop-tasks.prom")
    write(os.path.join(folder, task_name(5)), "")  # a leftover
    old = time.time() - 600
    os.utime(os.path.join(folder, task_name(5)), (old, old))
    w = Watch(tool, root, [tool.path(folder), "--claim", tool.path(claimed), "--json",
                           "--interval", "100", "--abandon", "1",
                           "--metrics", tool.path(path)])
    seen, torn = [0], []
    done = threading.Event()

    def read_often():
        while not done.is_set():
            try:
                with open(path) as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            seen[0] += 1
            if not text.endswith("\n") or "taskdrop_close_to_emit_seconds_count" not in text:
                torn.append(text[-80:])
    # Daemonic and stopped on every path, so that a failure cannot keep the
    # test from ending.
    reader = threading.Thread(target=read_often, daemon=True)
    reader.start()
    try:
        # A file held open keeps what it held when newer ones are renamed over
        # it; one rewritten in place would change under the reader.
        deadline = time.monotonic() + 30
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        first = open(path)
        first_text = first.read()
        for n in range(1, 4):
            write(os.path.join(folder, task_name(10 + n)), LINE.format(id=n))
        w.wait_lines(4, 30)
        time.sleep(0.6)
    finally:
        done.set()
        reader.join()
        code = w.stop()
    with open(path) as f:
        text = f.read()
    v = parse_metrics(text)
    want = {"taskdrop_tasks_taken_total": 3, "taskdrop_tasks_abandoned_total": 1,
            "taskdrop_tasks_failed_total": 0, "taskdrop_errors_total": 0,
            "taskdrop_claims_lost_total": 0, "taskdrop_tasks_waiting": 0,
            "taskdrop_tasks_in_progress": 0, "taskdrop_close_to_emit_seconds_count": 3,
            'taskdrop_close_to_emit_seconds_bucket{le="+Inf"}': 3}
    for name, value in want.items():
        if v.get(name) != value:
            problems.append(f"{name} = {v.get(name)}, not {value}")
    buckets = [value for name, value in v.items() if "_bucket" in name]
    if buckets != sorted(buckets):
        problems.append(f"buckets not cumulative: {buckets}")
    if 'consumer="taskdrop-tasks"' not in text:
        problems.append("no consumer label from the file's name")
    if torn:
        problems.append(f"{len(torn)} of {seen[0]} reads saw a partial file: {torn[0]!r}")
    first.seek(0)
    if first.read() != first_text or first_text == text:
        problems.append("the file was rewritten in place, not replaced by a rename")
    first.close()
    # Wine's processes die of SIGTERM: killed while it wrote the next one, a
    # watch leaves that file, which the next watch replaces.
    left = sorted(os.listdir(out))
    if left != ["taskdrop-tasks.prom"] and \
            not (tool.wine and left == ["taskdrop-tasks.prom", "taskdrop-tasks.prom.tmp"]):
        problems.append(f"left in the folder: {left}")
    if code != 0 and not tool.wine:
        problems.append(f"exit {code}: {w.stderr()}")
    checks.expect("metrics written whole every interval", problems)

    problems = []
    nowhere = os.path.join(root, "no-such-folder", "m.prom")
    w = Watch(tool, root, [tool.path(folder), "--claim", tool.path(claimed), "--json",
                           "--interval", "100", "--metrics", tool.path(nowhere)], name="nowhere")
    time.sleep(1)
    write(os.path.join(folder, task_name(20)), LINE.format(id=20))
    if not w.wait_lines(1, 10):
        problems.append("no task taken while the metrics cannot be written")
    code = w.stop()
    said = [l for l in w.stderr().splitlines() if "metrics" in l]
    if (code != 0 and not tool.wine) or len(said) != 1:
        problems.append(f"exit {code}, said {said}")
    checks.expect("metrics that cannot be written: said once, tasks still taken", problems)


def on_terminal(cmd, stdout, timeout=300):
    """Runs cmd with standard error on a terminal; what the terminal got,
    and how long it took."""
    master, slave = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=slave)
    os.close(slave)
    got = b""
    while True:
        r, _, _ = select.select([master], [], [], timeout)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        got += chunk
    proc.wait(timeout)
    os.close(master)
    return proc.returncode, got.decode("utf-8", "replace"), time.monotonic() - start


def check_progress(term, elapsed, label, total, problems):
    draws = re.findall(r"\r" + label + r": (\d+) of (\d+)", term)
    if elapsed > 0.8 and not draws:
        problems.append(f"no progress line in {elapsed:.1f} s")
    if len(draws) > elapsed / 0.25 + 2:
        problems.append(f"{len(draws)} drawings in {elapsed:.1f} s")
    if any(int(t) != total for _, t in draws):
        problems.append(f"totals: {set(t for _, t in draws)}")
    done = [int(d) for d, _ in draws]
    if done != sorted(done):
        problems.append(f"done went back: {done[:20]}")
    if draws:
        # Erased: spaces over it and back to the start, before anything else.
        tail = term[[m.start() for m in re.finditer(r"\r" + label + r": \d+ of", term)][-1]:]
        if not re.search(r"\r +\r", tail):
            problems.append(f"not erased: {tail[-120:]!r}")


def progress(tool, args, checks, root):
    """On a terminal, watch --once draining many files and read of many
    files show a progress line on standard error, a few times a second,
    erased at the end; none with --quiet or when standard error is no
    terminal."""
    folder, claimed = folders(root, "in", "claimed")
    total = 40000
    body = LINE.format(id=1).encode()
    for n in range(total):
        fd = os.open(os.path.join(folder, task_name(1000 + n)), os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, body)
        os.close(fd)
    problems = []
    with open(os.path.join(root, "out"), "wb") as out:
        code, term, elapsed = on_terminal(
            tool.command("watch", folder, "--claim", claimed, "--once", "--json"), out)
    check_progress(term, elapsed, "taskdrop watch", total, problems)
    if code != 0 or f"{total} taken, 0 abandoned, 0 errors" not in term:
        problems.append(f"exit {code}, said {term[-300:]!r}")
    if not term.startswith(f"taskdrop watch: watching {folder} (lease"):
        problems.append(f"startup line: {term[:200]!r}")
    checks.expect(f"watch --once: a progress line over {total} files ({elapsed:.1f} s)",
                  problems)

    problems = []
    for n in range(total):
        os.rename(os.path.join(claimed, task_name(1000 + n)),
                  os.path.join(folder, task_name(1000 + n)))
    with open(os.path.join(root, "out"), "wb") as out:
        code, term, _ = on_terminal(
            tool.command("watch", folder, "--claim", claimed, "--once", "--quiet"), out)
    if code != 0 or term:
        problems.append(f"--quiet: exit {code}, said {term[:200]!r}")
    for n in range(total):
        os.rename(os.path.join(claimed, task_name(1000 + n)),
                  os.path.join(folder, task_name(1000 + n)))
    r = subprocess.run(tool.command("watch", folder, "--claim", claimed, "--once"),
                       capture_output=True, timeout=300)
    if r.returncode != 0 or b"\r" in r.stderr or r.stderr.count(b"\n") != 2:
        problems.append(f"to a pipe: exit {r.returncode}, said {r.stderr[:300]!r}")
    checks.expect("no progress line with --quiet or off a terminal", problems)

    problems = []
    big = os.path.join(root, "big")
    os.makedirs(big)
    text = "x" * (4 << 20)
    write(os.path.join(big, "one"), f"1;{text};b;0.50000;0.00000;0.00000;0.000;0;z\r\n")
    files = []
    for n in range(150):
        files.append(os.path.join(big, task_name(n)))
        os.link(os.path.join(big, "one"), files[-1])
    with open(os.devnull, "wb") as out:
        code, term, elapsed = on_terminal(tool.command("read", "--json", *files), out)
    check_progress(term, elapsed, "taskdrop read", len(files), problems)
    if code != 0:
        problems.append(f"exit {code}: {term[-200:]!r}")
    checks.expect(f"read: a progress line over {len(files)} files ({elapsed:.1f} s)", problems)


def owner_record(folder, pid, start):
    """An owner's folder as a consumer of this machine leaves it."""
    os.makedirs(folder, exist_ok=True)
    def first_line(path):
        try:
            with open(path) as f:
                return f.readline().strip()
        except OSError:
            return ""
    write(os.path.join(folder, "owner.json"), json.dumps(
        {"host": socket.gethostname(),
         "machine": first_line("/etc/machine-id") or first_line("/var/lib/dbus/machine-id"),
         "boot": first_line("/proc/sys/kernel/random/boot_id"),
         "processes": os.readlink("/proc/self/ns/pid"), "pid": pid, "start": start,
         "keeper": None, "version": "test"}))
    write(os.path.join(folder, "alive"), "1")


def start_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def state_tree(root):
    """A tree of every state: what status is to find."""
    folder, claimed = folders(root, "in", "claimed")
    write(os.path.join(folder, task_name(1)), LINE.format(id=1))  # waiting, old
    young = os.path.join(folder, task_name(2))
    write(young, "2;a;")  # being written
    old = os.path.join(folder, task_name(3))
    write(old, "")  # a leftover
    os.utime(old, (time.time() - 600, time.time() - 600))
    write(os.path.join(folder, "." + task_name(4) + ".abc.1"), LINE.format(id=4))
    write(os.path.join(claimed, task_name(5)), LINE.format(id=5))  # done
    os.makedirs(os.path.join(claimed, "abandoned"))
    write(os.path.join(claimed, "abandoned", task_name(6)), "")
    os.makedirs(os.path.join(claimed, "failed"))
    write(os.path.join(claimed, "failed", task_name(7)), LINE.format(id=7))
    write(os.path.join(claimed, "failed", task_name(7) + ".error.json"),
          '{"reason":"exit code 3"}')
    gone = subprocess.Popen(["true"])
    gone.wait()
    dead = os.path.join(claimed, ".running", "dead-owner")
    owner_record(dead, gone.pid, start_of(os.getpid()))
    write(os.path.join(dead, task_name(8) + "~1"), LINE.format(id=8))
    alive = os.path.join(claimed, ".running", "live-owner")
    owner_record(alive, os.getpid(), start_of(os.getpid()))
    write(os.path.join(alive, task_name(9) + "~2"), LINE.format(id=9))
    return folder, claimed


def status(tool, args, checks, root):
    """taskdrop status over a tree of every state: each counted where its
    files are, the owners judged, exit 1 while something needs attention."""
    problems = []
    folder, claimed = state_tree(root)
    r = subprocess.run(tool.command("status", folder, "--claim", claimed, "--json"),
                       capture_output=True, timeout=60)
    s = json.loads(r.stdout)
    f = s["folders"][0]
    want = {"waiting": 2, "being_written": 1, "oldest_count": 1, "not_tasks": 0}
    for k, v in want.items():
        if f.get(k) != v:
            problems.append(f"{k}: {f.get(k)}, not {v}")
    if sorted(os.path.basename(p) for p in f["leftovers"]) != sorted(
            ["." + task_name(4) + ".abc.1", task_name(3)]):
        problems.append(f"leftovers: {f['leftovers']}")
    owners = {o["owner"]: o for o in s["in_progress"]}
    if owners.get("dead-owner", {}).get("state") != "dead" or \
            owners.get("live-owner", {}).get("state") != "alive":
        problems.append(f"owners: {s['in_progress']}")
    if [o["tasks"] for _, o in sorted(owners.items())] != [1, 1]:
        problems.append(f"tasks in progress: {s['in_progress']}")
    if [x["error"] for x in s["failed"]] != [{"reason": "exit code 3"}]:
        problems.append(f"failed: {s['failed']}")
    if (s["abandoned"], s["done"]) != (1, 1):
        problems.append(f"abandoned {s['abandoned']}, done {s['done']}")
    if r.returncode != 1 or len(s["attention"]) != 2:
        problems.append(f"exit {r.returncode}, attention {s['attention']}")
    r = subprocess.run(tool.command("status", folder, "--claim", claimed),
                       capture_output=True, timeout=60)
    text = r.stdout.decode()
    for said in ("2 waiting (1 being written)", "; 2 leftovers; 0 not tasks\n", "failed: 1",
                 "exit code 3", "abandoned: 1", "needs attention: 1 failed task\n",
                 "dead-owner: 1 task, the oldest", "needs attention: owner dead-owner is dead",
                 "with 1 task in progress\n"):
        if said not in text:
            problems.append(f"not said {said!r} in {text!r}")
    checks.expect("status: every state where its files are", problems)

    problems = []
    shutil.rmtree(os.path.join(claimed, "failed"))
    shutil.rmtree(os.path.join(claimed, ".running", "dead-owner"))
    for extra, code in (([], 0), (["--warn-age", "3600"], 1), (["--warn-age", "1e12"], 0)):
        r = subprocess.run(tool.command("status", folder, "--claim", claimed, *extra),
                           capture_output=True, timeout=60)
        if r.returncode != code:
            problems.append(f"{extra}: exit {r.returncode}, not {code}: {r.stdout!r}")
    r = subprocess.run(tool.command("status", os.path.join(root, "none")), capture_output=True,
                       timeout=60)
    if r.returncode != 64:
        problems.append(f"a missing folder: exit {r.returncode}")
    checks.expect("status exits 0 when nothing needs attention, 1 for an old backlog",
                  problems)


def snapshot(root):
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            st = os.lstat(os.path.join(d, n))
            out[os.path.join(d, n)] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns,
                                       st.st_mode)
    return out


def status_read_only(tool, args, checks, root):
    """status claims, moves, writes and renames nothing: the tree is the
    same after it, and it reports the same from a read-only mount of it."""
    problems = []
    tree = os.path.join(root, "tree")
    os.makedirs(tree)
    folder, claimed = state_tree(tree)
    before = snapshot(tree)
    r = subprocess.run(tool.command("status", folder, "--claim", claimed, "--json"),
                       capture_output=True, timeout=60)
    if snapshot(tree) != before:
        problems.append("the tree changed")
    checks.expect("status leaves the tree as it was", problems)

    if os.geteuid() != 0 or not shutil.which("unshare"):
        checks.skip("status from a read-only mount", "needs root and unshare")
        return
    problems = []
    script = ('mount --bind -o ro "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && '
              'shift && exec "$@"')
    ro = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                         tree, *tool.command("status", folder, "--claim", claimed, "--json")],
                        capture_output=True, timeout=60)
    def counts(text):
        s = json.loads(text)
        for part in s["folders"] + s["in_progress"]:
            part.pop("oldest_age_s")  # the clock moved
        return s
    if ro.returncode != 1 or counts(ro.stdout) != counts(r.stdout):
        problems.append(f"exit {ro.returncode}: {ro.stdout[:300]!r} {ro.stderr[:300]!r}")
    checks.expect("status from a read-only mount reports the same", problems)


def unit_root(root, unit, tool):
    """A root for systemd-analyze: systemd's own units, ours, the command."""
    r = os.path.join(root, "sysroot")
    units = os.path.join(r, "usr", "lib", "systemd", "system")
    shutil.copytree("/usr/lib/systemd/system", units, symlinks=True)
    shutil.copy(unit, units)
    # Copies: verify looks at the commands within the root, the command
    # where the unit's ExecStart names it (the prefix's).
    with open(unit) as f:
        command = re.search(r"^ExecStart=(\S+)", f.read(), re.M).group(1)
    os.makedirs(os.path.join(r, "usr", "bin"), exist_ok=True)
    os.makedirs(r + os.path.dirname(command), exist_ok=True)
    shutil.copy(tool.exe, r + command)
    shutil.copy("/usr/bin/kill", os.path.join(r, "usr", "bin", "kill"))
    os.symlink("usr/bin", os.path.join(r, "bin"))
    return r


def verify(sysroot, instance):
    return subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={sysroot}",
                           f"taskdrop-watch@{instance}.service"], capture_output=True,
                          timeout=120)


def generator(tool, args, checks, root):
    """taskdrop-watch-generator turns each settings file into its unit's
    drop-in (writable folders, mounts, user and groups); the unit with it
    passes systemd-analyze verify."""
    if not args.generator:
        raise Skip("no generator in this build")
    problems = []
    confs = os.path.join(root, "etc-taskdrop")
    os.makedirs(confs)
    write(os.path.join(confs, "tasks.conf"), "folder = /srv/tasks/in box\n"
          "claim = /srv/tasks/taken\nmetrics = /var/lib/node/taskdrop-tasks.prom\n"
          "group = tasks\njson\n")
    write(os.path.join(confs, "two words.conf"), "folder = /x\n")
    write(os.path.join(confs, "broken.conf"), "colour\n= red\n")
    write(os.path.join(confs, "relative.conf"), "folder = srv/in\n")
    out = os.path.join(root, "generated")
    for d in ("normal", "early", "late"):
        os.makedirs(os.path.join(out, d))
    r = subprocess.run([args.generator, *(os.path.join(out, d) for d in
                                          ("normal", "early", "late")), confs],
                       capture_output=True, timeout=60)
    made = sorted(os.listdir(os.path.join(out, "normal")))
    if r.returncode != 0 or made != ["taskdrop-watch@relative.service.d",
                                     "taskdrop-watch@tasks.service.d"]:
        problems.append(f"exit {r.returncode}, made {made}: {r.stderr!r}")
    for said in ("two words.conf: the name may hold only", "broken.conf:2:",
                 "relative.conf:1: folder cannot be named in a unit file"):
        if said not in r.stderr.decode():
            problems.append(f"not said: {said!r} in {r.stderr!r}")
    drop = os.path.join(out, "normal", "taskdrop-watch@tasks.service.d", "50-settings.conf")
    text = open(drop).read() if os.path.exists(drop) else ""
    # The folder and its claim folder are writable as one (their nearest
    # common folder): two ReadWritePaths= would be two mounts, and a claim's
    # rename between them fails.
    for line in ('RequiresMountsFor="/srv/tasks/in box"', 'ReadWritePaths="-/srv/tasks"\n',
                 'RequiresMountsFor="/srv/tasks/taken"', 'ReadWritePaths="-/var/lib/node"',
                 "SupplementaryGroups=tasks"):
        if line not in text:
            problems.append(f"no {line!r} in {text!r}")
    if "ReadWritePaths=\"-/srv/tasks/" in text:
        problems.append(f"the folders are writable one by one: {text!r}")
    checks.expect("the generator writes each instance's drop-in", problems)

    # Folders it cannot make writable as one, and folders on two file
    # systems (here a folder of the test's and one in /dev/shm, a tmpfs),
    # are said at once, each with its file.
    problems = []
    for name in os.listdir(confs):
        os.remove(os.path.join(confs, name))
    write(os.path.join(confs, "apart.conf"), "folder = /srv/in\nclaim = /data/taken\n")
    local = os.path.join(root, "local-in")
    os.mkdir(local)
    shm = tempfile.mkdtemp(prefix="taskdrop-claim-", dir="/dev/shm") \
        if os.path.isdir("/dev/shm") else None
    try:
        two = shm is not None and os.stat(shm).st_dev != os.stat(local).st_dev
        if two:
            write(os.path.join(confs, "two.conf"), f"folder = {local}\nclaim = {shm}\n")
        r = subprocess.run([args.generator, *(os.path.join(out, d) for d in
                                              ("normal", "early", "late")), confs],
                           capture_output=True, timeout=60)
    finally:
        if shm:
            shutil.rmtree(shm, ignore_errors=True)
    said = r.stderr.decode()
    if r.returncode != 0 or "apart.conf: the folders and the claim (and failed) folder " \
            "have no folder in common but /," not in said:
        problems.append(f"exit {r.returncode}: {said!r}")
    if two and f"two.conf: {shm} and {local} are on different file systems" not in said:
        problems.append(f"two file systems not said: {said!r}")
    if not two:
        checks.skip("a claim folder on another file system", "no tmpfs in /dev/shm")
    checks.expect("the generator says which folders cannot work together", problems)

    if not shutil.which("systemd-analyze"):
        checks.skip("systemd-analyze verify", "no systemd-analyze here")
        return
    sysroot = unit_root(root, args.unit, tool)
    problems = []
    r = verify(sysroot, "plain")
    if r.returncode != 0 or r.stdout or r.stderr:
        problems.append(f"the unit alone: exit {r.returncode}: {r.stdout!r} {r.stderr!r}")
    dropins = os.path.join(sysroot, "etc", "systemd", "system")
    os.makedirs(dropins)
    shutil.copytree(os.path.join(out, "normal", "taskdrop-watch@tasks.service.d"),
                    os.path.join(dropins, "taskdrop-watch@tasks.service.d"))
    r = verify(sysroot, "tasks")
    if r.returncode != 0 or r.stdout or r.stderr:
        problems.append(f"with its drop-in: exit {r.returncode}: {r.stdout!r} {r.stderr!r}")
    # That verify reads the drop-in: a wrong one is found.
    wrong = os.path.join(dropins, "taskdrop-watch@wrong.service.d")
    os.makedirs(wrong)
    write(os.path.join(wrong, "50-settings.conf"), "[Service]\nReadWritePath=/x\n")
    r = verify(sysroot, "wrong")
    if not r.stderr:
        problems.append("a wrong drop-in passes: verify did not read it")
    checks.expect("systemd-analyze verify: the unit and a generated drop-in", problems)


def windows_service(tool, args, checks, root):
    """Under Wine's service control manager: watch --service created with
    sc.exe, started, taking tasks, stopped; outside a service --service
    exits 64."""
    if not tool.wine:
        raise Skip("the service control manager is Windows'")
    problems = []
    r = subprocess.run(tool.command("watch", "--service", tool.path(root)), capture_output=True,
                       timeout=120)
    if r.returncode != 64 or b"not started by the service control manager" not in r.stderr:
        problems.append(f"exit {r.returncode}: {r.stderr!r}")
    checks.expect("--service outside a service exits 64", problems)

    problems = []
    folder, claimed = folders(root, "in", "claimed")
    name = f"taskdroptest{os.getpid()}"
    exe = tool.path(os.path.abspath(tool.exe))
    # A service has no standard output: each task goes to a command (cmd's
    # rem, which succeeds), done into the claim folder.
    bin_path = (f'"{exe}" watch --service --claim "{tool.path(claimed)}" --exec rem '
                f'--interval 200 "{tool.path(folder)}"')

    # sc.exe in the prefix that the command runs in.
    prefix = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tool.exe))),
                          "wineprefix")
    env = dict(os.environ, TASKDROP_WINEPREFIX=prefix)

    def sc(*words):
        # Output into files, not pipes: where sc is the prefix's first program,
        # the wineserver and services it starts keep its handles open for as
        # long as they run, and a pipe would not end.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run([args.wine, "sc", *words], stdout=out, stderr=err,
                               timeout=120, env=env)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    # Wine ends its services with the last of its other programs: one runs
    # meanwhile.
    keeper = subprocess.Popen(tool.command("watch", "--quiet", tool.path(folders(root, "k")[0])),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    created = sc("create", name, "binPath=", bin_path)
    if created.returncode != 0:
        keeper.kill()
        keeper.wait()
        raise Skip(f"sc create: {created.stdout!r} {created.stderr!r}")
    try:
        started = sc("start", name)
        if started.returncode != 0:
            problems.append(f"sc start: {started.stdout!r} {started.stderr!r}")
        write(os.path.join(folder, task_name(77)), LINE.format(id=77))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and task_name(77) not in os.listdir(claimed):
            time.sleep(0.2)
        if task_name(77) not in os.listdir(claimed):
            problems.append("no task taken by the service")
        state = sc("query", name).stdout.decode("utf-8", "replace")
        if "RUNNING" not in state:
            problems.append(f"sc query while it runs: {state!r}")
        sc("stop", name)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            state = sc("query", name).stdout.decode("utf-8", "replace")
            if "STOPPED" in state:
                break
            time.sleep(0.5)
        if "STOPPED" not in state or not re.search(r"WIN32_EXIT_CODE\s*:\s*0\b", state):
            problems.append(f"sc query after sc stop: {state!r}")
    finally:
        sc("stop", name)
        sc("delete", name)
        keeper.kill()
        keeper.wait()
    checks.expect("watch --service under the service control manager", problems)


CASES = {f.__name__: f for f in (notify, status_line, watchdog, watchdog_stops, reload, config,
                                 metrics, progress, status, status_read_only, generator,
                                 windows_service)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--generator")
    ap.add_argument("--unit")
    ap.add_argument("--wine")
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()

    def case(checks, root):
        try:
            CASES[args.case](Tool(args), args, checks, root)
        finally:
            # A case that failed part way leaves no watch running.
            for w in Watch.started:
                if w.proc.poll() is None:
                    w.proc.kill()
                    w.proc.wait()

    return run_case(case, "taskdrop-service-")

if __name__ == "__main__":
    sys.exit(main())
