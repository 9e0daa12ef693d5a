#!/usr/bin/env python3
"""`taskdrop watch --exec` against faults of its own machinery: watch and its
keeper killed together (a group kill), the keeper killed alone, the folders
of tasks in progress removed, the claim folder's file system read-only for a
few seconds and the claim folder moved away and back, commands that leave
their process group; tasks of dead owners taken back; commands ended by
watch itself; what watch reports against what happened.

  watch_delivery_faults_test.py --taskdrop TOOL [--probe PROBE_HOST --library LIBRARY]
                          CASE

CASE is one of: group_kill, keeper_kill, running_removed, read_only, setsid,
taken_back, ended_by_watch, reports. Each command takes a lock of its task
(flock, released when its process dies, killed or not) and logs its start
and its end, so that a task run twice at the same time is seen for certain.
Every case ends with: each task's command succeeded (or the task failed as
the case wants), none ran twice at the same time, nothing left waiting or in
progress. Exits 0 when every check passed, 1 when one failed, 77 when the
case cannot run here, saying why.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Skip  # noqa: E402
from watch_tool import run_case, task_name, write  # noqa: E402

# Field2: how long its command takes (s); Field3 "fail": it exits 3 then.
LINE = "{id};{seconds};{how};0.50000;-0.50000;0.00000;0.000;0;y\r\n"

# The command: the lock of its task, taken at once (a second run while one
# holds it logs "twice"), its start and end in the log.
JOB = r'''
import fcntl, os, sys, time
log, locks = sys.argv[1], sys.argv[2]
count, attempt = os.environ["TASKDROP_COUNT"], os.environ["TASKDROP_ATTEMPT"]
def note(text):
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (text + "\n").encode())
    os.close(fd)
lock = os.open(os.path.join(locks, count), os.O_WRONLY | os.O_CREAT, 0o644)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    note(f"twice {count} {os.getpid()}")
    fcntl.flock(lock, fcntl.LOCK_EX)
note(f"start {count} {os.getpid()} {attempt} {time.monotonic()}")
# Once the test has said so, every command is short.
fast = os.path.exists(os.path.join(locks, "fast"))
time.sleep(0.1 if fast else float(os.environ["TASKDROP_FIELD2"]))
if os.environ["TASKDROP_FIELD3"] == "fail":
    note(f"failed {count} {os.getpid()} {attempt}")
    sys.exit(3)
note(f"end {count} {os.getpid()} {attempt} {time.monotonic()}")
'''


class Rig:
    """A watched folder, its claim folder, the command's log and locks, and
    the watches started on them."""

    def __init__(self, tool, root, name, base=None):
        self.tool, self.root = tool, os.path.join(root, name)
        base = base or self.root
        self.folder, self.claimed = os.path.join(base, "in"), os.path.join(base, "taken")
        self.log, self.locks = os.path.join(self.root, "runs.log"), os.path.join(self.root, "locks")
        for d in (self.root, self.folder, self.locks):
            os.makedirs(d, exist_ok=True)
        self.job = os.path.join(self.root, "job.py")
        write(self.job, JOB)
        self.watches, self.n = [], 0

    def hurry(self):
        """Every command from now on takes 0.1 s."""
        write(os.path.join(self.locks, "fast"), "")

    def command(self, wrap=""):
        # Not the shell's last command: the shell forks it, and a kill of
        # the shell alone leaves it running.
        return f"{wrap}{sys.executable} {self.job} {self.log} {self.locks}; exit $?"

    def tasks(self, counts, seconds, how="x"):
        for c in counts:
            write(os.path.join(self.folder, task_name(c)),
                  LINE.format(id=c, seconds=seconds, how=how))

    def watch(self, *extra, wrap="", session=False):
        self.n += 1
        out = open(os.path.join(self.root, f"watch-{self.n}.out"), "w+b")
        err = open(os.path.join(self.root, f"watch-{self.n}.err"), "w+b")
        p = subprocess.Popen(self.tool.watch(
            self.folder, "--claim", self.claimed, "--json", "--interval", "200",
            "--retry-delay", "0.2", *extra, "--exec", self.command(wrap)),
            stdout=out, stderr=err, start_new_session=session)
        p.out, p.err = out, err
        self.watches.append(p)
        return p

    def stop(self, w):
        if w.poll() is None:
            w.send_signal(signal.SIGTERM)
        try:
            w.wait(30)
        except subprocess.TimeoutExpired:
            w.kill()
            w.wait()
        return w.returncode

    def said(self, w):
        w.err.seek(0)
        return w.err.read().decode(errors="replace")

    def printed(self, w):
        w.out.seek(0)
        return [json.loads(line) for line in w.out.read().decode().splitlines() if line]

    def rows(self):
        if not os.path.exists(self.log):
            return []
        return [row.split() for row in open(self.log)]

    def started(self):
        return [r for r in self.rows() if r[0] == "start"]

    def ended(self):
        return {int(r[1]) for r in self.rows() if r[0] == "end"}

    def in_progress(self):
        running = os.path.join(self.claimed, ".running")
        if not os.path.isdir(running):
            return []
        return [n for o in os.listdir(running) if os.path.isdir(os.path.join(running, o))
                for n in os.listdir(os.path.join(running, o)) if "~" in n]

    def waiting(self):
        return [n for n in os.listdir(self.folder) if n.startswith("task_")]

    def done(self):
        return sorted(n for n in os.listdir(self.claimed) if n.startswith("task_")) \
            if os.path.isdir(self.claimed) else []

    def failed(self):
        failed = os.path.join(self.claimed, "failed")
        return sorted(n for n in os.listdir(failed) if n.endswith(".dat")) \
            if os.path.isdir(failed) else []

    def settled(self, counts):
        """Every task done or failed, none waiting or in progress."""
        names = {task_name(c) for c in counts}
        return not self.waiting() and not self.in_progress() and \
            names <= set(self.done()) | set(self.failed())

    def wait_until(self, what, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.05)
        return False

    def check(self, counts, problems, failed=(), once=False):
        """Each task of `counts` done (its command succeeded) or, for those
        of `failed`, in the failed folder; none ran twice at the same time;
        nothing waiting or in progress; with `once`, each command ran once."""
        rows = self.rows()
        problems += [f"task {r[1]} ran twice at the same time" for r in rows if r[0] == "twice"]
        ended = self.ended()
        for c in counts:
            if c in failed:
                if task_name(c) not in self.failed():
                    problems.append(f"task {c} is not in the failed folder")
                continue
            if c not in ended:
                problems.append(f"no command of task {c} succeeded")
            if task_name(c) not in self.done():
                problems.append(f"task {c} is not done: in DIR {self.done()}")
        if once:
            starts = [int(r[1]) for r in rows if r[0] == "start"]
            problems += [f"task {c} ran {starts.count(c)} times" for c in counts
                         if c not in failed and starts.count(c) != 1]
        if self.waiting() or self.in_progress():
            problems.append(f"left waiting {self.waiting()}, in progress {self.in_progress()}")
        extra = set(self.failed()) - {task_name(c) for c in failed}
        if extra:
            problems.append(f"failed: {sorted(extra)}")

    def close(self):
        for w in self.watches:
            if w.poll() is None:
                w.kill()
                w.wait()
            w.out.close()
            w.err.close()


def gone(pid, seconds):
    """True once the process `pid` has ended (or is a zombie), within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                    return True
        except OSError:
            return True
        time.sleep(0.02)
    return False


def owner_json(claimed):
    running = os.path.join(claimed, ".running")
    for o in os.listdir(running) if os.path.isdir(running) else []:
        try:
            with open(os.path.join(running, o, "owner.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            pass
    return None


def linux_only(tool):
    if tool.wine:
        raise Skip("Linux processes, groups and signals")


def group_kill(tool, args, checks, root):
    """watch in a session of its own killed with its whole process group
    (kill -9 -PGID, as a shell's kill %1): no command of it runs on while the
    next watch runs its task again."""
    linux_only(tool)
    rig = Rig(tool, root, "group")
    counts = range(1, 5)
    rig.tasks(counts, 1.5)
    problems = []
    try:
        first = rig.watch("--jobs", "2", session=True)
        if not rig.wait_until(lambda: len(rig.started()) == 2, 20):
            problems.append(f"no commands started: {rig.said(first)}")
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
        second = rig.watch("--jobs", "2")
        if not rig.wait_until(lambda: rig.settled(counts), 30):
            problems.append("not all done within 30 s")
        rig.stop(second)
        rig.check(counts, problems)
    finally:
        rig.close()
    checks.expect("watch killed with its process group: none of its commands runs beside "
                  "the next watch's; every task done", problems)


def keeper_kill(tool, args, checks, root):
    """The keeper killed alone: watch notices, starts another before its next
    command, and every later command runs (none dies before it starts); and
    the new keeper ends the commands when watch is then killed alone."""
    linux_only(tool)
    rig = Rig(tool, root, "keeper")
    problems = []
    try:
        w = rig.watch("--jobs", "2")
        if not rig.wait_until(lambda: owner_json(rig.claimed) is not None, 20):
            raise RuntimeError(f"no owner.json: {rig.said(w)}")
        keeper = owner_json(rig.claimed)["keeper"]["pid"]
        os.kill(keeper, signal.SIGKILL)
        if not gone(keeper, 5):
            problems.append("the keeper did not end")
        short = range(1, 7)
        rig.tasks(short, 0.2)
        if not rig.wait_until(lambda: rig.settled(short), 30):
            problems.append(f"not all done within 30 s: failed {rig.failed()}")
        again = owner_json(rig.claimed)
        if again is None or again["keeper"] is None or again["keeper"]["pid"] == keeper:
            problems.append(f"owner.json names no new keeper: {again}")
        # Killed alone now: the new keeper ends its command.
        rig.tasks([9], 20)
        if not rig.wait_until(lambda: any(r[1] == "9" for r in rig.started()), 20):
            problems.append("the long command did not start")
        else:
            job = int([r for r in rig.started() if r[1] == "9"][0][2])
            w.kill()
            w.wait()
            if not gone(job, 5):
                problems.append("the long command ran on after watch was killed alone")
                os.kill(job, signal.SIGKILL)
        said = [line for line in rig.said(w).splitlines() if "keeper of the commands" in line]
        if len(said) != 1:
            problems.append(f"the keeper's end not said once: {said}")
        # The next watch takes the long task back and runs it, short now.
        rig.hurry()
        w2 = rig.watch("--jobs", "2")
        if not rig.wait_until(lambda: rig.settled([9]), 20):
            problems.append("the long task was not taken back and done")
        rig.stop(w2)
        rig.check(list(short) + [9], problems)
    finally:
        rig.close()
    checks.expect("the keeper killed alone: another started, every later command runs, "
                  "and the commands end with watch", problems)


def running_removed(tool, args, checks, root):
    """DIR/.running removed while watch runs, then the claim folder removed and
    made again: the folders are made again (said once each), the tasks after
    are claimed and done, a leftover goes into abandoned/ again, and nothing
    is counted as taken by other consumers."""
    linux_only(tool)
    rig = Rig(tool, root, "removed")
    problems = []
    try:
        w = rig.watch("--jobs", "2", "--abandon", "1")
        rig.tasks([1, 2], 0.1)
        if not rig.wait_until(lambda: rig.settled([1, 2]), 20):
            problems.append("the first tasks were not done")
        shutil.rmtree(os.path.join(rig.claimed, ".running"))
        rig.tasks([3, 4, 5], 0.1)
        if not rig.wait_until(lambda: rig.settled([3, 4, 5]), 10):
            problems.append(f"after .running was removed: waiting {rig.waiting()}")
        rig.check(range(3, 6), problems)
        shutil.rmtree(rig.claimed)
        os.mkdir(rig.claimed)
        rig.tasks([6, 7, 8], 0.1)
        write(os.path.join(rig.folder, task_name(99)), "")  # a leftover
        if not rig.wait_until(lambda: rig.settled([6, 7, 8]), 10):
            problems.append(f"after the claim folder was made again: waiting {rig.waiting()}")
        if not rig.wait_until(lambda: os.path.exists(
                os.path.join(rig.claimed, "abandoned", task_name(99))), 10):
            problems.append("the leftover is not in abandoned/")
        if not os.path.isdir(os.path.join(rig.claimed, "failed")):
            problems.append("failed/ was not made again")
        code = rig.stop(w)
        said = rig.said(w)
        if code != 0:
            problems.append(f"exit {code}")
        if "taken by other consumers" in said or "taken back by another" in said:
            problems.append(f"said: {said[-600:]!r}")
        # Each said once for each time it went.
        lines = said.splitlines()
        owner = [line for line in lines if "/.running/" in line and "made again" in line]
        failed = [line for line in lines if line.endswith("/failed was gone: made again")]
        if len(owner) != 2 or len(failed) != 1:
            problems.append(f"made again: {owner}, {failed}")
        rig.check(range(6, 9), problems)
    finally:
        rig.close()
    checks.expect(".running removed, the claim folder removed and made again: made again, "
                  "said, every later task done", problems)


def read_only(tool, args, checks, root):
    """The claim folder's file system (a small tmpfs) read-only for 2.5 s while
    commands end, and then the claim folder moved away for 2 s and back:
    the final moves that failed are tried again until they succeed, every
    task is done, each command ran once, nothing stays in progress."""
    linux_only(tool)
    if os.geteuid() != 0:
        raise Skip("mounting a tmpfs needs root")
    fs = os.path.join(root, "fs")
    os.mkdir(fs)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", fs]).returncode:
        raise Skip("cannot mount a tmpfs")
    rig = Rig(tool, root, "ro", base=fs)
    problems = []
    try:
        counts = range(1, 5)
        rig.tasks(counts, 1.0)
        w = rig.watch("--jobs", "4")
        if not rig.wait_until(lambda: len(rig.started()) == 4, 20):
            problems.append("the commands did not start")
        remount(fs, "ro")
        time.sleep(2.5)
        remount(fs, "rw")
        if not rig.wait_until(lambda: rig.settled(counts), 20):
            problems.append(f"after the read-only spell: in progress {rig.in_progress()}")
        moved = range(11, 15)
        rig.tasks(moved, 1.0)
        if not rig.wait_until(lambda: len(rig.started()) >= 6, 20):
            problems.append("the commands did not start")
        os.rename(rig.claimed, rig.claimed + ".away")
        time.sleep(2)
        os.rename(rig.claimed + ".away", rig.claimed)
        if not rig.wait_until(lambda: rig.settled(moved), 20):
            problems.append(f"after the claim folder came back: in progress "
                            f"{rig.in_progress()}, waiting {rig.waiting()}")
        code = rig.stop(w)
        said = rig.said(w)
        if code != 0:
            problems.append(f"exit {code}: {said[-500:]!r}")
        if "tried again" not in said:
            problems.append(f"the failed moves were not said: {said[-500:]!r}")
        for line in said.splitlines()[1:12]:
            print(f"    {line}")
        rig.check(list(counts) + list(moved), problems, once=True)
    finally:
        rig.close()
        subprocess.run(["umount", "-l", fs])
    checks.expect("the claim folder's file system read-only for a while, the claim folder "
                  "moved away and back: every task done once", problems)


def remount(fs, mode):
    # A file open for writing just then refuses a read-only remount.
    for _ in range(100):
        if subprocess.run(["mount", "-o", f"remount,{mode}", fs],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.02)
    raise RuntimeError(f"cannot remount {fs} {mode}")


def setsid(tool, args, checks, root):
    """Commands that leave their process group and session (setsid): one
    that outruns --timeout is ended at the time limit, one running when
    watch is stopped ends with the stop, one that ends by itself is done."""
    linux_only(tool)
    if shutil.which("setsid") is None:
        raise Skip("no setsid")
    rig = Rig(tool, root, "setsid")
    problems = []
    try:
        rig.tasks([1], 0.2)
        rig.tasks([2], 4)
        w = rig.watch("--jobs", "2", "--timeout", "1", "--attempts", "1", wrap="setsid ")
        if not rig.wait_until(lambda: rig.settled([1, 2]), 20):
            problems.append("the tasks did not settle")
        long = [int(r[2]) for r in rig.started() if r[1] == "2"]
        if not long or not gone(long[0], 1):
            problems.append("the timed-out command runs on")
        rig.stop(w)
        rig.tasks([3], 30)
        w = rig.watch(wrap="setsid ")
        if not rig.wait_until(lambda: any(r[1] == "3" for r in rig.started()), 20):
            problems.append("the third command did not start")
        code = rig.stop(w)
        stopped = [int(r[2]) for r in rig.started() if r[1] == "3"]
        if code != 0 or not stopped or not gone(stopped[0], 2):
            problems.append(f"the command runs on after the stop (exit {code})")
            for pid in stopped:
                os.kill(pid, signal.SIGKILL)
        if 2 in rig.ended():
            problems.append("the timed-out command ran to its end")
        # The stopped one waits in progress, its attempt not counted: the
        # next watch runs it as its first.
        if [n for n in rig.in_progress() if n.endswith("~0")] != [task_name(3) + "~0"]:
            problems.append(f"in progress after the stop: {rig.in_progress()}")
        rig.hurry()
        w = rig.watch("--once", wrap="setsid ")
        try:
            w.wait(30)
        except subprocess.TimeoutExpired:
            problems.append("the last watch did not end")
        if [r[3] for r in rig.started() if r[1] == "3"] != ["1", "1"]:
            problems.append(f"task 3 ran as attempts {[r[3] for r in rig.started() if r[1] == '3']}")
        rig.check([1, 2, 3], problems, failed=(2,))
    finally:
        rig.close()
    checks.expect("commands that setsid: ended at --timeout and with the stop; a quick one "
                  "done", problems)


def this_machine():
    """What owner.json says of a process of this machine, boot and pid
    namespace."""
    def first_line(*paths):
        for path in paths:
            try:
                with open(path) as f:
                    return f.readline().strip()
            except OSError:
                pass
        return ""
    return {"host": socket.gethostname(),
            "machine": first_line("/etc/machine-id", "/var/lib/dbus/machine-id"),
            "boot": first_line("/proc/sys/kernel/random/boot_id"),
            "processes": os.readlink("/proc/self/ns/pid")}


def start_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def dead_owner(rig, name, tasks, boot=None, records=()):
    """An owner's folder as a consumer killed outright leaves it: owner.json
    of a process that no longer runs (of an earlier boot, with `boot`), its
    tasks in progress (name~attempts: seconds), and its commands' records
    ((group, start) each)."""
    folder = os.path.join(rig.claimed, ".running", name)
    os.makedirs(folder)
    me = this_machine()
    if boot:
        me["boot"] = boot
    # A process id with a start time no process of it has: gone.
    me.update(pid=4194000, start=1, keeper=None, version="0")
    write(os.path.join(folder, "owner.json"), json.dumps(me) + "\n")
    write(os.path.join(folder, "alive"), "7\n")
    for name_, seconds in tasks.items():
        count = int(name_.split("~")[0])
        write(os.path.join(folder, task_name(count) + "~" + name_.split("~")[1]),
              LINE.format(id=count, seconds=seconds, how="x"))
    for group, start in records:
        write(os.path.join(folder, f"command.{group}"),
              json.dumps({"group": group, "start": start}) + "\n")
    return folder


def taken_back(tool, args, checks, root):
    """Dead owners' tasks taken back: one at its last attempt goes into the
    failed folder without running again; one with attempts left runs as its
    next attempt; a command the dead owner's folder records, still running
    (its keeper killed with it), is ended before its task runs again; a
    record whose group id now belongs to a newer process leaves that one
    alone."""
    linux_only(tool)
    rig = Rig(tool, root, "back")
    problems = []
    os.makedirs(rig.claimed)
    survivor = lone = None
    try:
        # What is left of the dead owner's command of task 23: it holds the
        # task's lock, in a session of its own.
        env = dict(os.environ, TASKDROP_COUNT="23", TASKDROP_ATTEMPT="1",
                   TASKDROP_FIELD2="30", TASKDROP_FIELD3="x")
        survivor = subprocess.Popen([sys.executable, rig.job, rig.log, rig.locks], env=env,
                                    start_new_session=True)
        lone = subprocess.Popen(["sleep", "30"], start_new_session=True)
        if not rig.wait_until(lambda: rig.started(), 10):
            raise RuntimeError("the survivor did not start")
        dead_owner(rig, "host.1.1", {"21~3": 0.1, "22~1": 0.1}, boot="an-earlier-boot")
        dead_owner(rig, "host.2.2", {"23~1": 0.1},
                   records=[(survivor.pid, start_of(survivor.pid)),
                            (lone.pid, start_of(lone.pid) + 1), (4194001, 5)])
        w = rig.watch("--once", "--attempts", "3")
        try:
            w.wait(30)
        except subprocess.TimeoutExpired:
            problems.append("watch --once did not end")
        if survivor.poll() is None:
            problems.append("the dead owner's command still runs")
        if lone.poll() is not None:
            problems.append("a newer process under a recorded group id was killed")
        starts = {(r[1], r[3]) for r in rig.started()}
        if ("21", "4") in starts or any(c == "21" for c, _ in starts):
            problems.append("the task at its last attempt ran again")
        if ("22", "2") not in starts or ("23", "2") not in starts:
            problems.append(f"not run as their next attempts: {sorted(starts)}")
        try:
            with open(os.path.join(rig.claimed, "failed", task_name(21) + ".error.json")) as f:
                record = json.load(f)
            if record["error"] != "its consumer ended while attempt 3 ran" or \
                    record["attempts"] != 3:
                problems.append(f"record {record}")
        except (OSError, ValueError) as e:
            problems.append(f"task 21: no record: {e}")
        if os.listdir(os.path.join(rig.claimed, ".running")):
            problems.append(f"left: {os.listdir(os.path.join(rig.claimed, '.running'))}")
        said = rig.said(w)
        if said.count("taken for dead") != 2:
            problems.append(f"said: {said!r}")
        rig.check([21, 22, 23], problems, failed=(21,))
    finally:
        for p in (survivor, lone):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        rig.close()
    checks.expect("dead owners' tasks: one at its last attempt failed without running, the "
                  "others run as their next attempt once what is left of their commands "
                  "has ended", problems)


def ended_by_watch(tool, args, checks, root):
    """A command that watch itself ends is no attempt: a reload (SIGHUP with
    --config) ends it and the watch that follows runs it again as the same
    attempt, taking the task over (not back from the dead); a stop leaves it
    in progress with no attempt counted, and the next watch runs it as its
    first."""
    linux_only(tool)
    rig = Rig(tool, root, "ended")
    conf = os.path.join(rig.root, "watch.conf")
    write(conf, "# nothing here: the command line says it all\n")
    problems = []
    try:
        rig.tasks([31], 30)
        w = rig.watch("--config", conf)
        if not rig.wait_until(lambda: len(rig.started()) == 1, 20):
            raise RuntimeError(f"did not start: {rig.said(w)}")
        w.send_signal(signal.SIGHUP)
        if not rig.wait_until(lambda: len(rig.started()) == 2, 20):
            problems.append(f"not run again after the reload: {rig.said(w)[-400:]!r}")
        code = rig.stop(w)
        if code != 0:
            problems.append(f"exit {code}")
        if rig.in_progress() != [task_name(31) + "~0"]:
            problems.append(f"in progress after the stop: {rig.in_progress()}")
        said = rig.said(w)
        if "taken for dead" in said or "took over 1 task in progress" not in said:
            problems.append(f"said: {said[-400:]!r}")
        rig.hurry()
        w = rig.watch("--once")
        try:
            w.wait(30)
        except subprocess.TimeoutExpired:
            problems.append("watch --once did not end")
        attempts = [r[3] for r in rig.started()]
        if attempts != ["1", "1", "1"]:
            problems.append(f"ran as attempts {attempts}")
        rig.check([31], problems)
    finally:
        rig.close()
    checks.expect("commands ended by a reload and by a stop are no attempts", problems)


def metrics(path):
    values = {}
    for line in open(path):
        m = re.match(r"(taskdrop_\w+)\{[^}]*\} (\S+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def reports(tool, args, checks, root):
    """What watch reports against what happened: --once --exec's summary
    counts the tasks taken, done and failed, none still being written or to
    try again, and its last metrics file holds the disk's state; after a
    SIGTERM in the middle, the summary's waiting tasks and the metrics'
    gauges are those on disk."""
    linux_only(tool)
    rig = Rig(tool, root, "reports")
    problems = []
    try:
        rig.tasks(range(1, 7), 0.05)
        rig.tasks([7, 8], 0.05, how="fail")
        prom = os.path.join(rig.root, "once.prom")
        w = rig.watch("--once", "--jobs", "2", "--attempts", "2", "--metrics", prom)
        try:
            w.wait(60)
        except subprocess.TimeoutExpired:
            problems.append("watch --once did not end")
        summary = rig.said(w).strip().splitlines()[-1]
        if not re.fullmatch(r"taskdrop watch: 8 taken, 0 abandoned, 0 errors, 0 still being "
                            r"written, in [0-9.]+ s \([0-9.]+/s\); 6 done, 2 failed, 0 to "
                            r"try again", summary) or w.returncode != 0:
            problems.append(f"exit {w.returncode}, summary {summary!r}")
        m = metrics(prom)
        want = {"taskdrop_tasks_taken_total": 8, "taskdrop_tasks_done_total": 6,
                "taskdrop_tasks_failed_total": 2, "taskdrop_tasks_waiting": 0,
                "taskdrop_tasks_being_written": 0, "taskdrop_tasks_in_progress": 0,
                "taskdrop_commands_running": 0}
        if any(m.get(k) != v for k, v in want.items()):
            problems.append(f"metrics at the end: { {k: m.get(k) for k in want} }")
        rig.check(range(1, 7), problems, failed=(7, 8))
        # Stopped in the middle of 20 tasks of 0.3 s.
        rig.tasks(range(41, 61), 0.3)
        prom = os.path.join(rig.root, "stopped.prom")
        w = rig.watch("--jobs", "2", "--metrics", prom)
        if not rig.wait_until(lambda: len(rig.ended() & set(range(41, 61))) >= 4, 30):
            problems.append("the commands did not run")
        rig.stop(w)
        summary = rig.said(w).strip().splitlines()[-1]
        m = metrics(prom)
        waiting, running = len(rig.waiting()), len(rig.in_progress())
        got = re.search(r"0 still being written, (\d+) waiting,", summary)
        if not got or int(got.group(1)) != waiting or "to try again" not in summary:
            problems.append(f"summary {summary!r} with {waiting} waiting on disk")
        if m.get("taskdrop_tasks_waiting") != waiting or \
                m.get("taskdrop_tasks_in_progress") != running or \
                m.get("taskdrop_commands_running") != 0:
            problems.append(f"metrics after the stop: waiting "
                            f"{m.get('taskdrop_tasks_waiting')}, in progress "
                            f"{m.get('taskdrop_tasks_in_progress')}, running "
                            f"{m.get('taskdrop_commands_running')}; on disk {waiting} "
                            f"waiting, {running} in progress")
    finally:
        rig.close()
    checks.expect("the summary and the last metrics say what happened and what the disk "
                  "holds", problems)


CASES = {f.__name__: f for f in (group_kill, keeper_kill, running_removed, read_only, setsid,
                                 taken_back, ended_by_watch, reports)}


if __name__ == "__main__":
    sys.exit(run_case(CASES, "taskdrop-faults-"))
