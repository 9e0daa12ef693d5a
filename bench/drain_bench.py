#!/usr/bin/env python3
"""A drain of waiting task files by `taskdrop watch --once --claim`, against
its floors in plain C and the programs a user would pick instead, in one run:

  drain: N waiting files taken into a claim folder by
    a plain listing (readdir of all names; the time the first task may come
      out after, in count order);
    `taskdrop watch --once --claim OUT --json IN`;
    the C floor, 1 thread and 8 (readdir, then open, read, close and a rename
      that never replaces, per file);
    `find IN … -print0 | xargs -0 mv -n -t OUT` (moves, reads nothing);
    a Python loop of os.scandir, read and os.rename (which may replace: Python
      has no rename that refuses to).
  exec: M waiting tasks, `sh -c true` run per task, by
    `taskdrop watch --once --claim OUT --exec true --jobs 8`;
    a C loop of claim, read, posix_spawn `sh -c true`, wait and
      acknowledge, one at a time and 8 at a time;
    `inotifywait -m | xargs -P8 sh -c 'mv …; true <…'` (watching IN, into
      which the files are moved once it watches);
    `find | parallel -j8 'mv …; true <…'` (GNU parallel).

Each run gets a folder of fresh files (written by taskdrop_task_folder before
the clock starts; the page cache holds them alike for every program) and is
checked afterwards: every file in OUT under its own name, none left, none
elsewhere, and with --json one line per task. A run that fails the check does
not count. Rounds are interleaved (A, B, C, A, B, C, ...): each figure is the
median of the rounds, with the lowest and highest run; a ratio is taken
within one round. Wall time runs from the start of the first process to the
end of the last; CPU time and peak RSS are wait4's (the largest process of a
pipeline, its children included). Every program's output goes through a
pipe to this script, which reads and drops it: the first line's arrival is
the first task out (the C floor prints one line after its first rename).

  drain_bench.py --tools BIN_DIR --where DIR [--where DIR ...]
                 [--runs N] [--sizes 10000,100000] [--exec-files M]
                 [--markdown FILE] [--svg FILE] [--json FILE] [--no-parallel]
                 [--sync-from N]

Each --where is a scratch folder on one file system (tmpfs, the disk).
"""
import argparse
import fcntl
import json
import math
import os
import select
import shlex
import shutil
import signal
import statistics
import sys
import time

PYTHON_PEER = """
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for e in os.scandir(src):
    if e.name.startswith("task_"):
        with open(e.path, "rb") as f:
            f.read()
        os.rename(e.path, os.path.join(dst, e.name))
"""

# The command a shell peer runs per task: claim by moving, then the command
# with the task as its input ($0 IN, $1 OUT, $2 the task's name).
SHELL_TASK = 'mv -n -- "$0/$2" "$1/$2" && true <"$1/$2"'

DRAIN = [
    ("list", "plain listing (readdir of all names)"),
    ("taskdrop", "`taskdrop watch --once --claim OUT --json IN`"),
    ("floor1", "C floor, 1 thread (readdir, open, read, close, rename)"),
    ("floor8", "C floor, 8 threads"),
    ("find", "`find IN … -print0 \\| xargs -0 mv -n -t OUT` (moves, reads nothing)"),
    ("python", "Python scandir, read, rename"),
]
EXEC = [
    ("taskdrop", "`taskdrop watch --once --claim OUT --exec true --jobs 8 IN`"),
    ("cexec1", "C loop: claim, read, posix_spawn `sh -c true`, wait, acknowledge"),
    ("cexec8", "the same C loop, 8 at a time"),
    ("inotify", "`inotifywait -m IN \\| xargs -P8 sh -c 'mv …; true <…'` (files moved in while it watches)"),
    ("parallel", "`find IN … \\| parallel -j8 'mv …; true <…'`"),
]
FLOOR = {"drain": "floor1", "exec": "cexec1"}
PLOTTED = ["taskdrop", "floor1", "floor8", "find", "python"]
COLOURS = {"taskdrop": "#d62728", "floor1": "#1f77b4", "floor8": "#17becf",
           "find": "#2ca02c", "python": "#9467bd"}
SHORT = {"taskdrop": "taskdrop watch --once --claim --json", "floor1": "C floor, 1 thread",
         "floor8": "C floor, 8 threads", "find": "find | xargs mv", "python": "Python scandir loop"}

RUN_TIMEOUT = 900.0  # seconds for one run, however large
STALL_TIMEOUT = 30.0  # seconds without a line from the inotifywait peer


class Failed(Exception):
    pass


def fs_type(path):
    """The type of the file system that holds `path`, from mountinfo."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            point = left.split()[4].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, right.split()[0]
    return kind


class Process:
    """One started process and how it ended, as wait4 tells it: each is
    started through taskdrop_rusage, in a process group of its own."""

    rusage_tool = None
    serial = 0

    def __init__(self, argv, stdin, stdout, stderr, scratch):
        exe = shutil.which(argv[0])
        if exe is None:
            raise Failed(f"{argv[0]} not found")
        Process.serial += 1
        self.report = os.path.join(scratch, f"rusage.{Process.serial}")
        actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1),
                   (os.POSIX_SPAWN_DUP2, stderr, 2)]
        self.argv = argv
        self.pid = os.posix_spawn(self.rusage_tool, [self.rusage_tool, self.report, exe,
                                                     *argv[1:]],
                                  os.environ, file_actions=actions, setpgroup=0)
        self.ended = False
        self.status = None
        self.cpu = self.rss = 0.0

    def wait(self):
        if self.ended:
            return
        os.waitpid(self.pid, 0)
        self.ended = True
        try:
            with open(self.report) as f:
                status, user, system, rss = f.read().split()
            os.remove(self.report)
        except (OSError, ValueError):
            return
        self.status = int(status)
        self.cpu = float(user) + float(system)
        self.rss = int(rss) / 1024

    def terminate(self):
        """SIGTERM to the command (taskdrop_rusage passes it on)."""
        os.kill(self.pid, signal.SIGTERM)

    def kill(self):
        if not self.ended:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait()

    def ended_well(self, terminated_ok=False):
        if self.status is None:
            return False
        if os.WIFSIGNALED(self.status):
            return terminated_ok and os.WTERMSIG(self.status) == signal.SIGTERM
        return os.WEXITSTATUS(self.status) == 0


class Output:
    """A program's standard output, read and dropped: the arrival of its
    first line and the number of lines."""

    def __init__(self, start):
        self.read_fd, self.write_fd = os.pipe()
        try:
            fcntl.fcntl(self.read_fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        self.start = start
        self.first = None
        self.first_line = b""
        self.lines = 0

    def read_some(self, timeout):
        """Reads what is there within `timeout` s; False at the end."""
        ready, _, _ = select.select([self.read_fd], [], [], timeout)
        if not ready:
            return True
        chunk = os.read(self.read_fd, 1 << 20)
        if not chunk:
            return False
        if self.first is None:
            self.first_line += chunk
            if b"\n" in chunk:
                self.first = time.perf_counter() - self.start
                self.first_line = self.first_line.split(b"\n", 1)[0]
        self.lines += chunk.count(b"\n")
        return True

    def close(self):
        for fd in (self.read_fd, self.write_fd):
            if fd is not None:
                os.close(fd)
        self.read_fd = self.write_fd = None


def start_pipeline(commands, output, stderr_fd, scratch):
    """Starts commands with each one's output the next one's input, the last
    one's into `output`."""
    procs = []
    stdin = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    try:
        for i, argv in enumerate(commands):
            last = i == len(commands) - 1
            if last:
                nxt, out = None, output.write_fd
            else:
                nxt, out = os.pipe()
            procs.append(Process(argv, stdin, out, stderr_fd, scratch))
            os.close(stdin)
            stdin = None
            if not last:
                os.close(out)
            stdin = nxt
    finally:
        if stdin is not None:
            os.close(stdin)
    os.close(output.write_fd)
    output.write_fd = None
    return procs


def figures(start, procs, output):
    seconds = time.perf_counter() - start
    cpu = sum(p.cpu for p in procs)
    rss = max(p.rss for p in procs)
    return {"seconds": seconds, "first": output.first, "cpu": cpu, "rss": rss,
            "lines": output.lines, "first_line": output.first_line}


def run_pipeline(commands, stderr_fd, scratch):
    start = time.perf_counter()
    output = Output(start)
    procs = []
    try:
        procs = start_pipeline(commands, output, stderr_fd, scratch)
        deadline = start + RUN_TIMEOUT
        while output.read_some(max(0.0, deadline - time.perf_counter())):
            if time.perf_counter() > deadline:
                raise Failed(f"no end after {RUN_TIMEOUT:.0f} s")
        for p in procs:
            p.wait()
        result = figures(start, procs, output)
    finally:
        for p in procs:
            p.kill()
        output.close()
    for p in procs:
        if not p.ended_well():
            raise Failed(f"{p.argv[0]} ended with status {p.status}")
    return result


def run_inotify(stage, inbox, out, names, stderr_fd, scratch):
    """inotifywait watching `inbox`, xargs running a shell per task; the
    waiting files are moved from `stage` into `inbox` once it watches, and
    inotifywait is ended once every task's line has come."""
    script = SHELL_TASK + ' && echo "$2"'
    start = time.perf_counter()
    output = Output(start)
    events_r, events_w = os.pipe()
    notes_r, notes_w = os.pipe()
    devnull = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    procs = []
    try:
        procs.append(Process(["inotifywait", "-m", "-e", "moved_to", "--format", "%f",
                              inbox], devnull, events_w, notes_w, scratch))
        procs.append(Process(["xargs", "-d", "\n", "-P8", "-n1", "sh", "-c", script,
                              inbox, out], events_r, output.write_fd, stderr_fd,
                              scratch))
        for fd in (events_r, events_w, notes_w, output.write_fd):
            os.close(fd)
        notes_w = output.write_fd = None
        notes = b""
        while b"Watches established" not in notes:
            ready, _, _ = select.select([notes_r], [], [], STALL_TIMEOUT)
            chunk = os.read(notes_r, 4096) if ready else b""
            if not chunk:
                raise Failed("inotifywait did not start watching")
            notes += chunk
        for name in names:
            os.rename(os.path.join(stage, name), os.path.join(inbox, name))
        last, seen = time.perf_counter(), 0
        ended = False
        while output.read_some(1.0):
            if output.lines != seen:
                last, seen = time.perf_counter(), output.lines
            if output.lines >= len(names) and not ended:
                procs[0].terminate()
                ended = True
            if time.perf_counter() - last > STALL_TIMEOUT:
                raise Failed(f"{output.lines} of {len(names)} tasks, then nothing")
        for p in procs:
            p.wait()
        result = figures(start, procs, output)
    finally:
        for p in procs:
            p.kill()
        output.close()
        os.close(devnull)
        os.close(notes_r)
        if notes_w is not None:
            os.close(notes_w)
    if not procs[0].ended_well(terminated_ok=True) or not procs[1].ended_well():
        raise Failed("inotifywait or xargs failed")
    return result


def count_tasks(folder):
    """Task files in `folder` and, separately, in its subfolders."""
    top, below = set(), 0
    with os.scandir(folder) as it:
        for e in it:
            if e.is_dir(follow_symlinks=False):
                for _, _, files in os.walk(e.path):
                    below += sum(1 for f in files if f.startswith("task_"))
            elif e.name.startswith("task_"):
                top.add(e.name)
    return top, below


class Bench:
    def __init__(self, args):
        self.args = args
        self.only = args.only
        tools = args.tools
        self.taskdrop = os.path.join(tools, "taskdrop")
        self.floor = os.path.join(tools, "taskdrop_drain_floor")
        self.folder_tool = os.path.join(tools, "taskdrop_task_folder")
        self.python = os.path.realpath(sys.executable)
        Process.rusage_tool = os.path.join(tools, "taskdrop_rusage")
        self.results = {}  # (kind, fs, files, program) -> [one dict per round]
        self.failures = []
        self.names = {}

    def task_names(self, files):
        if files not in self.names:
            self.names[files] = [f"task_{1000000 + i:014d}.dat" for i in range(files)]
        return self.names[files]

    def folder(self, *args):
        subprocess_run([self.folder_tool, *args])

    def fresh(self, root, files, disk):
        """root/in with `files` fresh task files, root/out empty."""
        for leaf in ("in", "out", "stage"):
            self.folder("clear", os.path.join(root, leaf))
        sync = ["sync"] if disk and files >= self.args.sync_from else []
        self.folder("fill", os.path.join(root, "in"), str(files), *sync)
        os.mkdir(os.path.join(root, "out"))

    def commands(self, kind, program, inbox, out):
        q = shlex.quote
        if kind == "drain":
            return {
                "list": [[self.floor, "list", inbox]],
                "taskdrop": [[self.taskdrop, "watch", "--once", "--claim", out, "--json",
                              inbox]],
                "floor1": [[self.floor, "drain", inbox, out, "1"]],
                "floor8": [[self.floor, "drain", inbox, out, "8"]],
                "find": [["find", inbox, "-maxdepth", "1", "-name", "task_*", "-print0"],
                         ["xargs", "-0", "mv", "-n", "-t", out]],
                "python": [[self.python, "-c", PYTHON_PEER, inbox, out]],
            }[program]
        return {
            "taskdrop": [[self.taskdrop, "watch", "--once", "--claim", out, "--exec",
                          "true", "--jobs", "8", inbox]],
            "cexec1": [[self.floor, "exec", inbox, out, "1"]],
            "cexec8": [[self.floor, "exec", inbox, out, "8"]],
            "parallel": [["find", inbox, "-maxdepth", "1", "-name", "task_*", "-printf",
                          "%f\\0"],
                         ["parallel", "-0", "-j8", "--will-cite",
                          f"mv -n -- {q(inbox)}/{{}} {q(out)}/{{}} && true <{q(out)}/{{}}"]],
        }[program]

    def check(self, kind, program, root, files, result):
        names = self.task_names(files)
        inbox, out = os.path.join(root, "in"), os.path.join(root, "out")
        if program == "list":
            if result["first_line"].strip() != str(files).encode():
                raise Failed(f"listed {result['first_line']!r}, not {files}")
            return
        left = count_tasks(inbox)
        if program == "inotify":
            stage = count_tasks(os.path.join(root, "stage"))
            left = (left[0] | stage[0], left[1] + stage[1])
        done, elsewhere = count_tasks(out)
        missing = len(set(names) - done)
        extra = len(done) - (files - missing)
        problems = []
        if left[0] or left[1]:
            problems.append(f"{len(left[0]) + left[1]} left waiting")
        if missing or extra:
            problems.append(f"{missing} missing and {extra} strange in OUT")
        if elsewhere:
            problems.append(f"{elsewhere} in OUT's subfolders")
        if kind == "drain" and program == "taskdrop":
            if result["lines"] != files:
                problems.append(f"{result['lines']} lines for {files} tasks")
            else:
                try:
                    json.loads(result["first_line"])
                except ValueError:
                    problems.append("the first line is no JSON")
        if problems:
            raise Failed(", ".join(problems))

    def one(self, kind, fs, where, disk, files, program, round_):
        root = where
        self.fresh(root, files, disk)
        inbox, out = os.path.join(root, "in"), os.path.join(root, "out")
        errors = os.path.join(root, "stderr")
        stderr_fd = os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC)
        try:
            if program == "inotify":
                stage = os.path.join(root, "stage")
                os.rename(inbox, stage)
                os.mkdir(inbox)
                result = run_inotify(stage, inbox, out, self.task_names(files), stderr_fd,
                                     root)
            else:
                result = run_pipeline(self.commands(kind, program, inbox, out), stderr_fd,
                                      root)
            self.check(kind, program, root, files, result)
            result["ok"] = True
        except Failed as e:
            with open(errors, errors="replace") as f:
                said = f.read().strip()[-600:]
            problem = f"{kind} {fs} {files} {program} round {round_ + 1}: {e}"
            print(f"  FAILED {problem}" + (f"\n    {said}" if said else ""),
                  file=sys.stderr)
            self.failures.append(problem)
            result = {"ok": False, "problem": str(e)}
        finally:
            os.close(stderr_fd)
        result.pop("first_line", None)
        result["round"] = round_
        self.results.setdefault((kind, fs, files, program), []).append(result)
        if result["ok"]:
            print(f"  {kind} {fs} {files:>8} {program:<9} {result['seconds']:8.3f} s"
                  f"  {files / result['seconds']:9.0f} tasks/s", file=sys.stderr)

    def run(self):
        places = []
        for where in self.args.where:
            os.makedirs(where, exist_ok=True)
            kind = fs_type(where)
            places.append((kind, where, kind != "tmpfs"))
        self.places = places
        exec_programs = [p for p, _ in EXEC
                         if not (p == "parallel" and self.args.no_parallel)]
        for round_ in range(self.args.runs):
            print(f"round {round_ + 1} of {self.args.runs}", file=sys.stderr)
            for fs, where, disk in places:
                for files in self.args.sizes:
                    for program, _ in DRAIN:
                        if self.only and program not in self.only:
                            continue
                        self.one("drain", fs, where, disk, files, program, round_)
                if self.args.exec_files:
                    for program in exec_programs:
                        self.one("exec", fs, where, disk, self.args.exec_files,
                                 program, round_)
        for _, where, _ in places:
            for leaf in ("in", "out", "stage"):
                self.folder("clear", os.path.join(where, leaf))
            try:
                os.remove(os.path.join(where, "stderr"))
            except FileNotFoundError:
                pass


def subprocess_run(argv):
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise SystemExit(f"{' '.join(argv)} failed")


# ---- the table ---------------------------------------------------------

def median_spread(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(value, kind):
    if value is None:
        return "—"
    if kind == "rate":
        return f"{value:,.0f}"
    if kind == "ratio":
        return f"{value:.2f}"
    if kind == "ms":
        return f"{value * 1000:.3g}" if value < 1 else f"{value * 1000:,.0f}"
    if kind == "mib":
        return f"{value:.1f}"
    return f"{value:.3g}"


def cell(values, kind):
    s = median_spread(values)
    if s is None:
        return "—"
    m, lo, hi = s
    if len(values) == 1:
        return fmt(m, kind)
    return f"{fmt(m, kind)} ({fmt(lo, kind)}–{fmt(hi, kind)})"


def by_round(runs):
    return {r["round"]: r for r in runs if r["ok"]}


def summarise(results, kind, fs, files, program):
    """Each figure over the rounds: rate, ratio to the one-thread floor of the
    same round, CPU, RSS, first task out and its ratio to the listing."""
    mine = by_round(results.get((kind, fs, files, program), []))
    floor = by_round(results.get((kind, fs, files, FLOOR[kind]), []))
    listing = by_round(results.get(("drain", fs, files, "list"), []))
    out = {"rate": [], "ratio": [], "cpu": [], "rss": [], "first": [], "vs_list": [],
           "seconds": []}
    for r, run in mine.items():
        out["seconds"].append(run["seconds"])
        out["cpu"].append(run["cpu"])
        out["rss"].append(run["rss"])
        if program == "list":
            out["first"].append(run["first"])
            continue
        rate = files / run["seconds"]
        out["rate"].append(rate)
        if r in floor:
            out["ratio"].append(rate / (files / floor[r]["seconds"]))
        if run["first"] is not None and kind == "drain" and program != "list":
            out["first"].append(run["first"])
            if r in listing and listing[r]["first"]:
                out["vs_list"].append(run["first"] / listing[r]["first"])
    failed = len(results.get((kind, fs, files, program), [])) - len(mine)
    return out, failed


def markdown(bench, runs, load_note):
    args = bench.args
    lines = [
        f"Drain of waiting task files: median of {rounds(runs)}, in brackets the lowest "
        "and the highest run; the programs interleaved in every round; the ratio is "
        "to the one-thread C floor of the same round (tasks/s over its tasks/s); the "
        "first task out is the arrival of the first line on the output (the C floor's "
        "after its first rename; the listing's once it has read every name), and "
        "its ratio is to the plain listing of the same round."]
    if load_note:
        lines.append("")
        lines.append(load_note)
    for fs, where, _ in bench.places:
        for files in args.sizes:
            lines += ["", f"#### {files:,} waiting files on {fs}", "",
                      "| program | tasks/s | ratio to the C floor | CPU s | peak RSS MiB "
                      "| first task out, ms | ÷ listing |",
                      "|---|---|---|---|---|---|---|"]
            for program, label in DRAIN:
                if ("drain", fs, files, program) not in bench.results:
                    continue  # left out with --only
                s, failed = summarise(bench.results, "drain", fs, files, program)
                note = f" ({failed} runs failed the check)" if failed else ""
                lines.append(
                    f"| {label}{note} | {cell(s['rate'], 'rate')} | "
                    f"{cell(s['ratio'], 'ratio')} | {cell(s['cpu'], 'cpu')} | "
                    f"{cell(s['rss'], 'mib')} | {cell(s['first'], 'ms')} | "
                    f"{cell(s['vs_list'], 'ratio') if program != 'list' else '1'} |")
        if args.exec_files:
            files = args.exec_files
            lines += ["", f"#### --exec: {files:,} waiting tasks on {fs}, `sh -c true` "
                      "per task", "",
                      "| program | tasks/s | ratio to the C loop, one at a time | CPU s "
                      "| peak RSS MiB |", "|---|---|---|---|---|"]
            for program, label in EXEC:
                if (("exec", fs, files, program)) not in bench.results:
                    continue
                s, failed = summarise(bench.results, "exec", fs, files, program)
                note = f" ({failed} runs failed the check)" if failed else ""
                lines.append(f"| {label}{note} | {cell(s['rate'], 'rate')} | "
                             f"{cell(s['ratio'], 'ratio')} | {cell(s['cpu'], 'cpu')} | "
                             f"{cell(s['rss'], 'mib')} |")
    lines += ["", goals(bench)]
    return "\n".join(lines) + "\n"


def goals(bench):
    """The consumer's goals, judged by the medians."""
    out = ["Goals of `watch --once --claim --json`, by the medians:", ""]
    for fs, _, _ in bench.places:
        for files in bench.args.sizes:
            s, _ = summarise(bench.results, "drain", fs, files, "taskdrop")
            if not s["rate"]:
                continue
            ratio = statistics.median(s["ratio"]) if s["ratio"] else float("nan")
            rss = statistics.median(s["rss"])
            first = statistics.median(s["vs_list"]) if s["vs_list"] else float("nan")
            parts = [f"ratio {ratio:.2f} (goal ≥ 1.0: {verdict(ratio >= 1.0)})"]
            rss_goal = {100000: 15, 1000000: 110}.get(files)
            if rss_goal:
                parts.append(f"peak RSS {rss:.1f} MiB (goal ≤ {rss_goal}: "
                             f"{verdict(rss <= rss_goal)})")
            parts.append(f"first task out {first:.2f}× the listing (goal ≤ 1.2: "
                         f"{verdict(first <= 1.2)})")
            out.append(f"- {files:,} files on {fs}: " + "; ".join(parts))
    return "\n".join(out)


def rounds(n):
    return f"{n} round" + ("s" if n != 1 else "")


def verdict(ok):
    return "met" if ok else "**not met**"


# ---- the plot ----------------------------------------------------------

def nice_ticks(top):
    if top <= 0:
        return [0, 1]
    raw = top / 5
    power = 10 ** math.floor(math.log10(raw))
    step = next(s * power for s in (1, 2, 2.5, 5, 10) if s * power >= raw)
    return [i * step for i in range(int(top / step) + 2) if i * step <= top * 1.0001 + step]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def svg(bench):
    sizes = sorted(bench.args.sizes)
    places = [fs for fs, _, _ in bench.places]
    panel_w, panel_h = 400, 240
    left, top, gap_x, gap_y = 80, 50, 110, 90
    width = left + 2 * panel_w + gap_x + 30
    height = top + len(places) * (panel_h + gap_y) + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">Drain of '
           f'waiting task files: median of {rounds(bench.args.runs)}, bars the lowest and '
           'highest run</text>']
    lo_x = math.floor(math.log10(sizes[0]))
    hi_x = max(math.ceil(math.log10(sizes[-1])), lo_x + 1)
    for row, fs in enumerate(places):
        for col, (metric, title, unit) in enumerate(
                [("rate", "drain rate", "tasks/s"), ("rss", "peak RSS", "MiB")]):
            x0 = left + col * (panel_w + gap_x)
            y0 = top + row * (panel_h + gap_y)
            series = {}
            for program in PLOTTED:
                points = []
                for files in sizes:
                    s, _ = summarise(bench.results, "drain", fs, files, program)
                    if s[metric]:
                        points.append((files, *median_spread(s[metric])))
                if points:
                    series[program] = points
            top_value = max([p[3] for pts in series.values() for p in pts] or [1])
            ticks = nice_ticks(top_value)
            y_top = ticks[-1] if ticks[-1] >= top_value else top_value

            def px(files):
                return x0 + (math.log10(files) - lo_x) / (hi_x - lo_x) * panel_w

            def py(value):
                return y0 + panel_h - value / y_top * panel_h

            out.append(f'<text x="{x0 + panel_w / 2}" y="{y0 - 10}" text-anchor="middle" '
                       f'font-size="13">{esc(fs)}: {title}</text>')
            out.append(f'<rect x="{x0}" y="{y0}" width="{panel_w}" height="{panel_h}" '
                       'fill="none" stroke="#444"/>')
            for t in ticks:
                y = py(t)
                label = f"{t:,.0f}" if t >= 10 or t == 0 else f"{t:g}"
                out.append(f'<line x1="{x0}" x2="{x0 + panel_w}" y1="{y:.1f}" '
                           f'y2="{y:.1f}" stroke="#ddd"/>')
                out.append(f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end">'
                           f'{label}</text>')
            for e in range(lo_x, hi_x + 1):
                x = px(10 ** e)
                out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{y0}" '
                           f'y2="{y0 + panel_h}" stroke="#ddd"/>')
                out.append(f'<text x="{x:.1f}" y="{y0 + panel_h + 16}" '
                           f'text-anchor="middle">10<tspan dy="-5" font-size="9">{e}'
                           '</tspan></text>')
            out.append(f'<text x="{x0 + panel_w / 2}" y="{y0 + panel_h + 34}" '
                       'text-anchor="middle">waiting files (log scale)</text>')
            out.append(f'<text transform="translate({x0 - 60},{y0 + panel_h / 2}) '
                       f'rotate(-90)" text-anchor="middle">{unit}</text>')
            for program, points in series.items():
                colour = COLOURS[program]
                dash = ' stroke-dasharray="6 3"' if program.startswith("floor") else ""
                path = " ".join(f"{px(f):.1f},{py(m):.1f}" for f, m, _, _ in points)
                out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                           f'stroke-width="2"{dash}/>')
                for f, m, lo, hi in points:
                    x = px(f)
                    out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{py(lo):.1f}" '
                               f'y2="{py(hi):.1f}" stroke="{colour}"/>')
                    out.append(f'<circle cx="{x:.1f}" cy="{py(m):.1f}" r="3" '
                               f'fill="{colour}"/>')
    y = height - 18
    x = left
    for program in PLOTTED:
        dash = ' stroke-dasharray="6 3"' if program.startswith("floor") else ""
        out.append(f'<line x1="{x}" x2="{x + 24}" y1="{y - 4}" y2="{y - 4}" '
                   f'stroke="{COLOURS[program]}" stroke-width="2"{dash}/>')
        out.append(f'<text x="{x + 30}" y="{y}">{esc(SHORT[program])}</text>')
        x += 40 + 7 * len(SHORT[program])
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True,
                        help="the folder of taskdrop, taskdrop_drain_floor, "
                             "taskdrop_task_folder")
    parser.add_argument("--where", action="append", required=True,
                        help="a scratch folder on a file system to measure on")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="10000,100000",
                        help="waiting files of the drains, comma-separated")
    parser.add_argument("--exec-files", type=int, default=1000,
                        help="waiting tasks of the --exec drains (0: none)")
    parser.add_argument("--only", default="",
                        help="the drain's programs to run, comma-separated (list, "
                             "taskdrop, floor1, …; default all): a shorter run "
                             "for one question, such as the first task out")
    parser.add_argument("--no-parallel", action="store_true",
                        help="leave out GNU parallel")
    parser.add_argument("--sync-from", type=int, default=500000,
                        help="on a disk, a folder of this many files or more is "
                             "written back (syncfs) before its drain: its dirty pages "
                             "would otherwise be written back during the drain")
    parser.add_argument("--load-note", default="",
                        help="a line about the machine, put under the table's header")
    parser.add_argument("--markdown")
    parser.add_argument("--svg")
    parser.add_argument("--json")
    args = parser.parse_args()
    args.sizes = [int(s.replace("_", "")) for s in args.sizes.split(",") if s]
    known = [p for p, _ in DRAIN]
    args.only = [p for p in args.only.split(",") if p]
    for p in args.only:
        if p not in known:
            parser.error(f"--only: no program {p} (known: {', '.join(known)})")
    if args.no_parallel is False and shutil.which("parallel") is None:
        args.no_parallel = True
    bench = Bench(args)
    bench.run()
    table = markdown(bench, args.runs, args.load_note)
    print(table)
    for path, text in ((args.markdown, table), (args.svg, svg(bench) if args.svg else "")):
        if path:
            with open(path, "w") as f:
                f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"places": bench.places, "sizes": args.sizes,
                       "exec_files": args.exec_files, "runs": args.runs,
                       "results": [{"kind": k[0], "fs": k[1], "files": k[2],
                                    "program": k[3], "runs": v}
                                   for k, v in bench.results.items()]}, f, indent=1)
    if bench.failures:
        print(f"{len(bench.failures)} runs failed their check:", file=sys.stderr)
        for f in bench.failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
