#!/usr/bin/env python3
"""`taskdrop watch --claim` on network shares made of network namespaces
(tests/support/shares.py: a server and four clients on one bridge): how much
of what writers on three clients write one consumer takes while they write,
on the server's own folder and on the fourth client, through sshfs and
GlusterFS, with no added delay and with 20 ms each way; how fast it drains a
full folder, and with how many round trips per task; and what sshfs's mount
options do to it.

  share_bench.py --taskdrop TOOL --probe PROBE_HOST --library LIBRARY
                 [--runs N] [--seconds S] [--settle MS] [--only WHAT,...]
                 [--kinds sshfs,glusterfs] [--delays 0,20]

WHAT: storm, drain, options. Each figure is the median of --runs runs (their
lowest and highest in brackets); a ratio is taken within one run. Needs root
and what the share suites need (scripts/share_bench.sh checks).
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from checks import Skip, wait_all  # noqa: E402
from shares import Share  # noqa: E402

# A consumer's mount as the README advises: sshfs without its directory
# cache; GlusterFS's kernel asking the server at every look-up of a name.
CONSUMER_OPTIONS = {"sshfs": ["dir_cache=no"], "glusterfs": ["--entry-timeout=0"]}

# sshfs option sets for a consumer's mount, against the delay from a close to
# the consumer's line.
SSHFS_OPTIONS = [[], ["dir_cache=no"], ["dcache_timeout=1"], ["cache_timeout=1"],
                 ["dir_cache=no", "attr_timeout=0", "entry_timeout=0"]]


class Lines:
    """Reads a consumer's output in a thread, each line stamped with the wall
    clock (ms) at which it arrived."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append((time.time() * 1000, line))

    def tasks(self):
        """Field1 -> (first arrival, whether its Field9 is whole)."""
        first = {}
        for t, line in self.lines:
            try:
                fields = json.loads(line).get("fields") or {}
            except ValueError:
                continue
            if "Field1" in fields:
                first.setdefault(fields["Field1"], (t, fields.get("Field9") == "y"))
        return first


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_calls(logs):
    """id -> (result, start, duration) from contend's logs."""
    calls = {}
    for log in logs:
        if os.path.exists(log):
            for row in open(log):
                i, r, s, d = (int(v) for v in row.split())
                calls[i] = (r, s, d)
    return calls


# FUSE opcodes (linux/fuse.h), SFTP request types and GlusterFS's file
# operation procedures (protocol-common.h), to name what a FUSE daemon was
# asked and what it asked its server.
FUSE = {1: "LOOKUP", 2: "FORGET", 3: "GETATTR", 4: "SETATTR", 10: "UNLINK", 12: "RENAME",
        13: "LINK", 14: "OPEN", 15: "READ", 16: "WRITE", 18: "RELEASE", 25: "FLUSH",
        27: "OPENDIR", 28: "READDIR", 29: "RELEASEDIR", 35: "CREATE", 42: "BATCH_FORGET",
        44: "READDIRPLUS", 45: "RENAME2"}
SFTP = {3: "OPEN", 4: "CLOSE", 5: "READ", 6: "WRITE", 7: "LSTAT", 8: "FSTAT", 11: "OPENDIR",
        12: "READDIR", 13: "REMOVE", 17: "STAT", 18: "RENAME", 200: "EXTENDED"}
GLUSTER = ["NULL", "STAT", "READLINK", "MKNOD", "MKDIR", "UNLINK", "RMDIR", "SYMLINK",
           "RENAME", "LINK", "TRUNCATE", "OPEN", "READ", "WRITE", "STATFS", "FLUSH", "FSYNC",
           "SETXATTR", "GETXATTR", "REMOVEXATTR", "OPENDIR", "FSYNCDIR", "ACCESS", "CREATE",
           "FTRUNCATE", "FSTAT", "LK", "LOOKUP", "READDIR", "INODELK", "FINODELK",
           "ENTRYLK", "FENTRYLK", "XATTROP", "FXATTROP", "FGETXATTR", "FSETXATTR",
           "RCHECKSUM", "SETATTR", "FSETATTR", "READDIRP", "RELEASE", "RELEASEDIR"]
HEX = r"((?:\\x[0-9a-f]{2})+)"


def unhex(s):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", s))


def daemon_requests(trace):
    """From `strace -f -xx -s 64` of a FUSE daemon: the requests the kernel
    sent it (by opcode, read from /dev/fuse) and those it sent its server
    (sshfs: SFTP packets written to ssh; GlusterFS: RPC calls to a brick)."""
    fuse, net = Counter(), Counter()
    lines = open(trace).read().splitlines()
    # The /dev/fuse descriptor is the one answered with a 16-byte header.
    fuse_fd = next((m.group(1) for m in (re.search(
        r"writev\((\d+), \[\{iov_base=\"[^\"]*\"(?:\.\.\.)?, iov_len=16\}", line)
        for line in lines) if m), None)
    pending = {}
    for line in lines:
        pid = line.split()[0]
        m = re.search(r"(?:read|readv)\((\d+), +<unfinished", line)
        if m:
            pending[pid] = m.group(1)
            continue
        m = re.search(r"(?:read|readv)\((\d+), \[?\{?(?:iov_base=)?\"" + HEX, line)
        fd, data = (m.group(1), m.group(2)) if m else (None, None)
        if not m:
            m = re.search(r"<\.\.\. readv? resumed>\s*\[?\{?(?:iov_base=)?\"" + HEX, line)
            if m:
                fd, data = pending.pop(pid, None), m.group(1)
        if fd is not None and fd == fuse_fd:
            b = unhex(data)
            ret = re.search(r"= (\d+)$", line)
            if len(b) >= 8 and ret and int.from_bytes(b[0:4], "little") == int(ret.group(1)):
                fuse[FUSE.get(int.from_bytes(b[4:8], "little"), "other")] += 1
            continue
        m = re.search(r"writev\((\d+), \[\{iov_base=\"" + HEX + r"\"(?:\.\.\.)?, "
                      r"iov_len=(\d+)\}(?:, \{iov_base=\"" + HEX + r")?", line)
        if not m or m.group(1) == fuse_fd:
            continue
        head, rest = unhex(m.group(2)), unhex(m.group(4) or "")
        if m.group(3) == "9":  # sshfs: length, type, id
            t = head[4]
            name = SFTP.get(t, str(t))
            if t == 200 and rest:
                n = int.from_bytes(rest[0:4], "big")
                name = rest[4:4 + n].decode(errors="replace").split("@")[0]
            net[name] += 1
        elif m.group(3) == "4" and len(rest) >= 24 and int.from_bytes(rest[4:8], "big") == 0:
            proc = int.from_bytes(rest[20:24], "big")
            prog = int.from_bytes(rest[12:16], "big")
            net[GLUSTER[proc] if prog == 1298437 and proc < len(GLUSTER) else "other"] += 1
    return fuse, net


class Bench:
    def __init__(self, args):
        self.args = args
        self.shares = {}
        self.serial = 0

    def share(self, kind):
        """The share of that kind, made once: a server, three writing clients
        (c0..c2) and a fourth (c3) whose mounts are consumers'."""
        if kind not in self.shares:
            share = Share(4, kind)
            share.consumer_mount = share.mount("c3", "consumer", CONSUMER_OPTIONS[kind])
            self.shares[kind] = share
        return self.shares[kind]

    def close(self):
        for share in self.shares.values():
            share.close()

    def folder(self, share, name):
        self.serial += 1
        os.mkdir(os.path.join(share.served, f"{name}{self.serial}"))
        return f"{name}{self.serial}"

    def storm(self, kind, delay, where, settle, mount=None):
        """Writers on three clients (2 processes x 8 threads each) for
        --seconds; one consumer on the server's own folder (GlusterFS: the
        server's own mount of the volume) or through client c3's mount
        (`mount`, else the consumer's). The figures of one run."""
        a = self.args
        share = self.share(kind)
        tasks, claimed = self.folder(share, "tasks"), self.folder(share, "claimed")
        host, base = ("srv", share.served) if where == "server" else \
            ("c3", mount or share.consumer_mount)
        consumer = share.popen(host, [
            a.taskdrop, "watch", "--json", "--settle", str(settle), "--claim",
            os.path.join(base, claimed), os.path.join(base, tasks)],
            stdout=subprocess.PIPE, text=True, stderr=subprocess.DEVNULL)
        lines = Lines(consumer.stdout)
        try:
            if delay:
                share.net.delay(share.clients, delay)
            time.sleep(1.0)
            logs, procs = [], []
            for c, client_mount in enumerate(share.mounts[:3]):
                for p in range(2):
                    log = os.path.join(share.root, f"bench-{self.serial}-{c}{p}.log")
                    logs.append(log)
                    procs.append(share.popen(share.clients[c], [
                        a.probe, "contend", a.library, os.path.join(client_mount, tasks),
                        str(c * 10 + p), "8", f"{a.seconds}s", log]))
            wait_all(procs, a.seconds + 240)
            calls = read_calls(logs)
            ok = {i: c for i, c in calls.items() if c[0] == 0}
            # Closed 10 ms before the call returned (its pause).
            closed = {i: s + d - 10 for i, (_, s, d) in ok.items()}
            deadline = time.time() + 60 + 3 * a.seconds
            while time.time() < deadline and len(set(lines.tasks()) & set(ok)) < len(ok):
                time.sleep(0.5)
        finally:
            stop(consumer)
            if delay:
                share.net.undelay()
        lines.thread.join(5)
        first = lines.tasks()
        start, end = min(closed.values()), max(closed.values())
        # The steady part: from a settle time and two scans in, to the end.
        lo = start + (settle if where == "client" else 0) + 2000
        window = (end - lo) / 1000
        wrote = sum(1 for t in closed.values() if lo <= t <= end)
        took = sum(1 for t, _ in first.values() if lo <= t <= end)
        backlog = sum(1 for t in closed.values() if t <= end) - \
            sum(1 for t, _ in first.values() if t <= end)
        latency = [first[i][0] - t for i, t in closed.items() if i in first]
        rate = len(ok) / max((end - start) / 1000, 1e-3)
        return {
            "writers": rate,
            "consumer": took / window if window > 0 else float("nan"),
            "ratio": took / wrote if wrote else float("nan"),
            "backlog": backlog / rate if rate else float("nan"),
            "p50": percentile(latency, 50) / 1000,
            "p99": percentile(latency, 99) / 1000,
            "lost": len(set(ok) - set(first)),
            "partial": sum(1 for i in ok if i in first and not first[i][1]),
        }

    def fill(self, share, folder, files):
        """`files` task files written into the folder through client c0."""
        made, n = 0, 0
        while made < files and n < 100:
            n += 1
            share.popen(share.clients[0], [
                self.args.probe, "contend", self.args.library,
                os.path.join(share.mounts[0], folder), str(100 + n), "8",
                str(max(1, (files - made) // 8)),
                os.path.join(share.root, f"fill-{self.serial}-{n}.log")]).wait(900)
            made = len(os.listdir(os.path.join(share.served, folder)))
        return made

    def drain(self, kind, delay, settle, files, traced):
        """A folder of `files` task files drained by `watch --once --claim`
        through the consumer's mount: files per second after the settle time
        (which --once waits once); `traced`: under strace, what each task cost
        (the consumer's system calls, the FUSE requests, the server's)."""
        a = self.args
        share = self.share(kind)
        tasks, claimed = self.folder(share, "drain"), self.folder(share, "drained")
        made = self.fill(share, tasks, files)
        time.sleep(1.5)  # past the writer's mount's attribute times
        if delay:
            share.net.delay(share.clients, delay)
        ftrace = os.path.join(share.root, f"fuse-{self.serial}.txt")
        ctrace = os.path.join(share.root, f"consumer-{self.serial}.txt")
        tracer, cmd = None, [a.taskdrop, "watch", "--once", "--json", "--settle",
                             str(settle), "--claim", os.path.join(share.consumer_mount, claimed),
                             os.path.join(share.consumer_mount, tasks)]
        if traced:
            daemon = next(pid for pid, argv in share.pids("c3", "sshfs") +
                          share.pids("c3", "glusterfs") if share.consumer_mount in argv)
            tracer = share.popen("c3", ["strace", "-f", "-xx", "-s", "64", "-o", ftrace,
                                        "-p", str(daemon)], stderr=subprocess.DEVNULL)
            time.sleep(1)
            cmd = ["strace", "-f", "-c", "-o", ctrace, *cmd]
        try:
            began = time.monotonic()
            r = subprocess.run(share.net.enter("c3", cmd), capture_output=True, text=True,
                               timeout=3600)
            took = time.monotonic() - began - settle / 1000
        finally:
            if tracer is not None:
                tracer.send_signal(signal.SIGINT)
                tracer.wait(120)
            if delay:
                share.net.undelay()
        printed = max(r.stdout.count('"fields"'), 1)
        out = {"files": made, "printed": printed, "rate": printed / max(took, 1e-3)}
        if traced:
            fuse, net = daemon_requests(ftrace)
            calls = 0
            for line in open(ctrace):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
                if m and m.group(2) != "total":
                    calls += int(m.group(1))
            out.update(syscalls=calls / printed, fuse=sum(fuse.values()) / printed,
                       net=sum(net.values()) / printed,
                       fuse_by={k: v / printed for k, v in fuse.most_common()},
                       net_by={k: v / printed for k, v in net.most_common()})
        return out

    def options(self, options, settle):
        """One storm with the consumer on client c3 through an sshfs mount
        with `options` (its own, made for it)."""
        share = self.share("sshfs")
        self.serial += 1
        point = share.mount("c3", f"options-{self.serial}", options)
        return self.storm("sshfs", 0, "client", settle, mount=point)


def summary(runs, key, fmt):
    values = [r[key] for r in runs]
    text = fmt.format(statistics.median(values))
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taskdrop", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--settle", type=int, default=2000)
    ap.add_argument("--only", default="storm,drain,options")
    ap.add_argument("--kinds", default="sshfs,glusterfs")
    ap.add_argument("--delays", default="0,20")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args)
    only = args.only.split(",")
    kinds = args.kinds.split(",")
    delays = [int(d) for d in args.delays.split(",")]
    runs = args.runs
    try:
        if "storm" in only:
            print(f"Writers: 48 threads on three clients for {args.seconds} s; one consumer "
                  f"(--settle {args.settle} on a client); {runs} runs.")
            print()
            print("| share | delay each way | consumer on | writers' 0-results/s | consumer "
                  "while they wrote, /s | ratio | backlog at their end (s of writing) | "
                  "latency p50 | p99 | not printed, partial |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            for kind in kinds:
                for delay in delays:
                    for where in ("server", "client"):
                        r = [bench.storm(kind, delay, where, args.settle) for _ in range(runs)]
                        print(f"| {kind} | {delay} ms | "
                              f"{'the server' if where == 'server' else 'a client'} | "
                              f"{summary(r, 'writers', '{:.0f}')} | "
                              f"{summary(r, 'consumer', '{:.0f}')} | "
                              f"{summary(r, 'ratio', '{:.2f}')} | "
                              f"{summary(r, 'backlog', '{:.1f}')} | "
                              f"{summary(r, 'p50', '{:.3f}')} s | "
                              f"{summary(r, 'p99', '{:.3f}')} s | "
                              f"{sum(x['lost'] for x in r)}, {sum(x['partial'] for x in r)} |",
                              flush=True)
        if "drain" in only:
            print()
            print("| share | delay each way | files | taken per second by --once | "
                  "consumer's system calls per task | FUSE requests per task | "
                  "server requests per task |")
            print("|---|---|---|---|---|---|---|")
            details = []
            for kind in kinds:
                for delay in delays:
                    files = 5000 if delay == 0 else 300
                    r = [bench.drain(kind, delay, args.settle, files, False)
                         for _ in range(runs)]
                    t = bench.drain(kind, delay, args.settle, files, True)
                    print(f"| {kind} | {delay} ms | {r[0]['files']} | "
                          f"{summary(r, 'rate', '{:.0f}')} | {t['syscalls']:.1f} | "
                          f"{t['fuse']:.1f} | {t['net']:.1f} |", flush=True)
                    details.append((kind, delay, t))
            print()
            for kind, delay, t in details:
                print(f"- {kind}, {delay} ms, per task: FUSE " + ", ".join(
                    f"{k} {v:.2f}" for k, v in t["fuse_by"].items() if v >= 0.05) +
                    "; server " + ", ".join(
                    f"{k} {v:.2f}" for k, v in t["net_by"].items() if v >= 0.05))
        if "options" in only and "sshfs" in kinds:
            print()
            print("| consumer's sshfs options | ratio | latency p50 | p99 | "
                  "not printed, partial |")
            print("|---|---|---|---|---|")
            for options in SSHFS_OPTIONS:
                r = [bench.options(options, args.settle) for _ in range(runs)]
                print(f"| {','.join(options) or '(none)'} | {summary(r, 'ratio', '{:.2f}')} | "
                      f"{summary(r, 'p50', '{:.2f}')} s | {summary(r, 'p99', '{:.2f}')} s | "
                      f"{sum(x['lost'] for x in r)}, {sum(x['partial'] for x in r)} |",
                      flush=True)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return 77
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
