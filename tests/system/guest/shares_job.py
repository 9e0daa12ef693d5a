#!/usr/bin/python3
"""Runs inside a Debian guest booted in QEMU (a real kernel, no network
but its loopback): Samba and knfsd serve a folder each on 127.0.0.1, and
the guest mounts each several times as kernel clients (cifs with
nosharesock, NFS with nosharecache: each mount a client of its own). The
phases named in /job/plan.json run in turn: writers (probe_host, the built
library) through the mounts, with and without cuts (nftables on lo
dropping the share's port), consumers (the built taskdrop watch) on the
server's folders and on client mounts, and what rename-no-replace and link
do on each client. It only acts and records: /job/out/NAME.json for each
phase, with the writers' logs, what the consumers printed and what the
server's folder holds; the suite on the host judges them."""
import ctypes
import errno
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

BIN = "/job/bin"
OUT = "/job/out"
WORK = "/var/tmp/work"
ENV = dict(os.environ, LD_LIBRARY_PATH=BIN)
PROBE, LIBRARY, TOOL = f"{BIN}/probe_host", f"{BIN}/libtaskdrop.so", f"{BIN}/taskdrop"
SMB_ROOT, NFS_ROOT = "/srv/smb", "/srv/nfs"
PASSWORD = "guest-only"
# Each mount: its kind, the folder it serves and its options.
MOUNTS = {
    "smb311-strict": ("cifs", "vers=3.1.1,cache=strict,nosharesock"),
    "smb311-none": ("cifs", "vers=3.1.1,cache=none,nosharesock"),
    "smb311-consumer": ("cifs", "vers=3.1.1,nosharesock"),
    "smb21-strict": ("cifs", "vers=2.1,cache=strict,nosharesock"),
    "smb21-none": ("cifs", "vers=2.1,cache=none,nosharesock"),
    "nfs3": ("nfs", "vers=3,nosharecache"),
    "nfs3-noac": ("nfs", "vers=3,noac,nosharecache"),
    "nfs42": ("nfs", "vers=4.2,nosharecache"),
    "nfs42-noac": ("nfs", "vers=4.2,noac,nosharecache"),
    "nfs42-consumer": ("nfs", "vers=4.2,nosharecache"),
}
PORT = {"cifs": 445, "nfs": 2049}


def log(*words):
    print(time.strftime("%H:%M:%S"), *words, flush=True)


def sh(cmd, check=True, timeout=120):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: exit {r.returncode}: {r.stderr.strip()} {r.stdout.strip()}")
    return r


def serve():
    os.makedirs(SMB_ROOT, exist_ok=True)
    os.makedirs(NFS_ROOT, exist_ok=True)
    with open("/etc/samba/smb.conf", "w") as f:
        f.write(f"""[global]
   interfaces = lo
   bind interfaces only = yes
   disable netbios = yes
   smb ports = 445
   server min protocol = SMB2_10
   load printers = no
   printcap name = /dev/null
   log file = /var/log/samba/log.%m
   map to guest = never
[tasks]
   path = {SMB_ROOT}
   read only = no
   browseable = yes
""")
    sh(f"printf '{PASSWORD}\\n{PASSWORD}\\n' | smbpasswd -s -a root")
    sh("systemctl start smbd")
    with open("/etc/exports", "w") as f:
        f.write(f"{NFS_ROOT} 127.0.0.0/8(rw,sync,no_root_squash,no_subtree_check,fsid=1)\n")
    sh("systemctl start rpcbind nfs-server")
    sh("exportfs -ra")
    for n, (name, (kind, options)) in enumerate(MOUNTS.items()):
        point = f"/mnt/{name}"
        os.makedirs(point, exist_ok=True)
        if kind == "cifs":
            # nosharesock: a connection and a session of its own.
            cmd = (f"mount -t cifs //127.0.0.1/tasks {point} "
                   f"-o username=root,password={PASSWORD},{options}")
        else:
            # A client of its own: NFSv4 names a client by its host name, and
            # mounts of one server address share one client (and its
            # delegations: knfsd recalls none for a write by the client that
            # holds it, so a mount beside the writer's would keep a stale
            # view). Each mount asks its own address of lo, from a host name
            # of its own.
            cmd = (f"unshare --uts sh -c 'hostname client-{name} && mount -t nfs -o "
                   f"{options} 127.0.0.{20 + n}:{NFS_ROOT} {point}'")
        for attempt in range(20):
            r = sh(cmd, check=False)
            if r.returncode == 0:
                break
            time.sleep(0.5)  # the server may not answer yet
        else:
            raise RuntimeError(f"{cmd}: {r.stderr.strip()}")


def served(kind):
    return SMB_ROOT if kind == "cifs" else NFS_ROOT


class Cut:
    """Drops the share's port on lo for a while, on a thread of its own."""

    def __init__(self, port, after, seconds):
        self.port, self.after, self.seconds = port, after, seconds
        self.dropped = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        time.sleep(self.after)
        sh(f"""nft -f - <<'EOF'
table inet tdcut {{
  chain input {{
    type filter hook input priority 0; policy accept;
    iifname "lo" tcp dport {self.port} counter drop
    iifname "lo" tcp sport {self.port} counter drop
  }}
}}
EOF""")
        time.sleep(self.seconds)
        listing = sh("nft list table inet tdcut").stdout.split()
        self.dropped = sum(int(listing[i + 1]) for i, w in enumerate(listing)
                           if w == "packets")
        sh("nft delete table inet tdcut")

    def join(self):
        self.thread.join()


def summary(folder):
    """Each task file in the folder (and its abandoned/): its size, its
    digest and its first field."""
    files = {}
    for sub in ("", "abandoned"):
        path = os.path.join(folder, sub)
        if not os.path.isdir(path):
            continue
        for leaf in sorted(os.listdir(path)):
            full = os.path.join(path, leaf)
            if not os.path.isfile(full):
                continue
            with open(full, "rb") as f:
                data = f.read()
            files[os.path.join(sub, leaf) if sub else leaf] = {
                "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                "mtime": os.stat(full).st_mtime,
                "head": data[:40].decode("latin-1")}
    return files


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def writers(mode, mounts, sub, processes_per_mount, threads, calls, tag):
    """Starts probe_host MODE through each mount into SUB; their logs."""
    procs, logs = [], []
    p = 0
    for name in mounts:
        for _ in range(processes_per_mount):
            log_path = f"{WORK}/{tag}-{p}.log"
            logs.append(log_path)
            procs.append(subprocess.Popen(
                [PROBE, mode, LIBRARY, f"/mnt/{name}/{sub}", str(p), str(threads), str(calls),
                 log_path], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
            p += 1
    return procs, logs


def finish(procs, timeout=300):
    codes, errs = [], []
    deadline = time.monotonic() + timeout
    for proc in procs:
        try:
            _, err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        codes.append(proc.returncode)
        errs.append(err.decode(errors="replace")[-500:])
    return codes, errs


def writers_phase(name, kind, mounts, seconds, threads, cut=None):
    """Writers through each mount into one folder; with cut=(after, s),
    the share's port dropped for s seconds after `after`."""
    sub = f"w-{name}"
    os.makedirs(f"{served(kind)}/{sub}")
    began = time.monotonic()
    procs, logs = writers("contend", mounts, sub, 1, threads, f"{seconds}s", name)
    c = Cut(PORT[kind], *cut) if cut else None
    codes, errs = finish(procs, seconds + 240)
    if c:
        c.join()
    result = {"mounts": mounts, "codes": codes, "errs": errs, "seconds": seconds,
              "took": time.monotonic() - began, "logs": [read(p) for p in logs],
              "cut": list(cut) if cut else None, "dropped": c.dropped if c else None,
              "server": summary(f"{served(kind)}/{sub}")}
    # Then a consumer on the server's folder takes what is there: every task
    # once, and what a failed or uncertain create left set aside.
    time.sleep(2)
    folder, taken = f"{served(kind)}/{sub}", f"{served(kind)}/{sub}-taken"
    r = subprocess.run([TOOL, "watch", "--once", "--json", "--abandon", "1", "--share",
                        "--settle", "1000", "--claim", taken, folder], env=ENV,
                       capture_output=True, text=True, timeout=600)
    result["drain"] = {"exit": r.returncode, "printed": r.stdout, "said": r.stderr[-2000:],
                       "taken": summary(taken),
                       "waiting": [n for n in os.listdir(folder) if n.startswith("task_")]}
    return result


def consumer_phase(name, kind, where, writer_mounts, mode, threads, calls, watch_args,
                   drain=60, processes_per_mount=1, check_listing=False):
    """watch --json --claim on `where` ("server", or a mount's name) while
    writers write through writer_mounts, then until the folder is empty
    (or `drain` s after they stopped)."""
    sub = f"c-{name}"
    base = served(kind)
    os.makedirs(f"{base}/{sub}/in")
    os.makedirs(f"{base}/{sub}/taken")
    view = base if where == "server" else f"/mnt/{where}"
    err = open(f"{WORK}/{name}.err", "w+b")
    consumer = subprocess.Popen(
        [TOOL, "watch", "--json", "--claim", f"{view}/{sub}/taken", *watch_args,
         f"{view}/{sub}/in"], env=ENV, stdout=subprocess.PIPE, stderr=err)
    printed = Printed(consumer.stdout)
    time.sleep(1)
    began = time.time()
    procs, logs = writers(mode, writer_mounts, f"{sub}/in", processes_per_mount, threads,
                         calls, name)
    misses = Misses(f"{base}/{sub}/in", f"{view}/{sub}/in") if check_listing else None
    codes, errs = finish(procs)
    if misses:
        misses.stop()
    stopped = time.time()
    printed_by_stop = printed.count()
    folder = f"{base}/{sub}/in"
    waiting = lambda: [n for n in os.listdir(folder) if n.startswith("task_")]  # noqa: E731
    left_at = {}
    trace = []
    deadline = stopped + drain
    while time.time() < deadline:
        left = waiting()
        since = time.time() - stopped
        for mark in (10, 20, 40):
            if since >= mark and mark not in left_at:
                left_at[mark] = len(left)
        if not trace or since - trace[-1][0] >= 2:
            trace.append((since, len(left)))
        if not left:
            break
        time.sleep(0.2)
    drained = time.time()
    still = waiting()
    consumer.send_signal(signal.SIGTERM)
    try:
        consumer.wait(60)
    except subprocess.TimeoutExpired:
        consumer.kill()
        consumer.wait()
    printed.join()
    err.seek(0)
    return {"where": where, "writers": writer_mounts, "codes": codes, "errs": errs,
            "logs": [read(p) for p in logs], "mode": mode,
            "printed": "".join(line for _, line in printed.lines),
            "printed_at": [t for t, _ in printed.lines], "began": began, "stopped": stopped,
            "said": err.read().decode("utf-8", "replace")[-4000:],
            "exit": consumer.returncode, "wrote_for": stopped - began,
            "printed_by_stop": printed_by_stop, "drained_after": drained - stopped,
            "left_at": left_at, "still_waiting": still, "trace": trace,
            "listing_misses": misses.found if misses else None,
            "taken": summary(f"{base}/{sub}/taken")}


class Misses:
    """While writers write: listings of the client's view of the folder
    against the server's own before and after each; a name there before
    and after that the client's listing lacks is a miss."""

    def __init__(self, server, client):
        self.server, self.client = server, client
        self.found = {"listings": 0, "missed_names": 0, "listings_with_misses": 0}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.5):
            try:
                before = set(os.listdir(self.server))
                seen = set(os.listdir(self.client))
                after = set(os.listdir(self.server))
            except OSError:
                continue
            missed = (before & after) - seen
            self.found["listings"] += 1
            self.found["missed_names"] += len(missed)
            self.found["listings_with_misses"] += bool(missed)

    def stop(self):
        self.done.set()
        self.thread.join()


class Printed:
    """The consumer's lines as they come, each with the wall clock time it
    came at (the guest's one clock: the server's too)."""

    def __init__(self, stream):
        self.stream, self.lines = stream, []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        for raw in self.stream:
            with self.lock:
                self.lines.append((time.time(), raw.decode("utf-8", "replace")))

    def count(self):
        with self.lock:
            return len(self.lines)

    def join(self):
        self.thread.join()


def operations_phase():
    """What each client mount does with rename-no-replace (renameat2's
    RENAME_NOREPLACE) and link, onto a free name and onto a name another
    client made (which this client has not looked up: the server, not
    the client's cache, must refuse it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    at = -100  # AT_FDCWD

    def noreplace(a, b):
        r = libc.renameat2(at, a.encode(), at, b.encode(), 1)
        e = ctypes.get_errno()
        return "moved" if r == 0 else errno.errorcode.get(e, str(e))

    def link(a, b):
        try:
            os.link(a, b)
            return "linked"
        except OSError as e:
            return errno.errorcode.get(e.errno, str(e.errno))

    found = {}
    for name, (kind, _) in MOUNTS.items():
        sub = f"ops-{name}"
        folder, server = f"/mnt/{name}/{sub}", f"{served(kind)}/{sub}"
        os.makedirs(folder)
        for leaf in ("a", "b", "c"):
            with open(os.path.join(folder, leaf), "w") as f:
                f.write(leaf)
        for leaf in ("taken1", "taken2"):
            with open(os.path.join(server, leaf), "w") as f:
                f.write("other")
        found[name] = {
            "noreplace_onto_free": noreplace(f"{folder}/a", f"{folder}/free1"),
            "noreplace_onto_taken": noreplace(f"{folder}/b", f"{folder}/taken1"),
            "link_onto_free": link(f"{folder}/c", f"{folder}/free2"),
            "link_onto_taken": link(f"{folder}/c", f"{folder}/taken2"),
            "taken_kept": [open(f"{server}/{leaf}").read() for leaf in ("taken1", "taken2")],
        }
        shutil.rmtree(server, ignore_errors=True)
    return found


def observe_phase(kind, writer, observer, seconds):
    """What a client sees of files another client writes: each new name
    looked at (stat) as soon as a listing shows it, and again 3 s later;
    what changed between the two looks, per field, and the server's own
    modification times around the writer's close."""
    sub = f"o-{writer}-{observer}"
    os.makedirs(f"{served(kind)}/{sub}")
    procs, logs = writers("contend", [writer], sub, 1, 2, f"{seconds}s", sub)
    first, changed = {}, {"size": 0, "mtime": 0, "ino": 0, "dev": 0, "files": 0}
    deadline = time.monotonic() + seconds + 4
    while time.monotonic() < deadline:
        now = time.monotonic()
        for leaf in os.listdir(f"/mnt/{observer}/{sub}"):
            if leaf in first:
                continue
            try:
                st = os.stat(f"/mnt/{observer}/{sub}/{leaf}")
            except OSError:
                continue
            first[leaf] = (now, st.st_size, st.st_mtime_ns, st.st_ino, st.st_dev,
                           os.stat(f"{served(kind)}/{sub}/{leaf}").st_mtime_ns)
        for leaf, seen in list(first.items()):
            if seen is None or now - seen[0] < 3:
                continue
            st = os.stat(f"/mnt/{observer}/{sub}/{leaf}")
            changed["files"] += 1
            changed["size"] += st.st_size != seen[1]
            changed["mtime"] += st.st_mtime_ns != seen[2]
            changed["ino"] += st.st_ino != seen[3]
            changed["dev"] += st.st_dev != seen[4]
            changed.setdefault("server_mtime_after_first_look", 0)
            changed["server_mtime_after_first_look"] += \
                os.stat(f"{served(kind)}/{sub}/{leaf}").st_mtime_ns != seen[5]
            changed.setdefault("examples", [])
            if len(changed["examples"]) < 5 and st.st_mtime_ns != seen[2]:
                changed["examples"].append([leaf, seen[1:], [st.st_size, st.st_mtime_ns]])
            first[leaf] = None
        time.sleep(0.2)
    finish(procs)
    return changed


def stall_phase(kind, mount, megabytes, stall):
    """One call of a text of CR LF pairs (cut after any LF, the file reads
    as a whole shorter record) through the mount, its writer stopped
    (SIGSTOP) for `stall` s in the middle, and watch --claim with its lease
    on the server's folder: whether the lease waits for the writer."""
    sub = f"s-{mount}"
    base = served(kind)
    os.makedirs(f"{base}/{sub}/in")
    os.makedirs(f"{base}/{sub}/taken")
    consumer = subprocess.Popen(
        [TOOL, "watch", "--json", "--interval", "200", "--claim", f"{base}/{sub}/taken",
         f"{base}/{sub}/in"], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    printed = Printed(consumer.stdout)
    time.sleep(1)
    out = f"{WORK}/{sub}.result"
    writer = subprocess.Popen([PROBE, "crlf", LIBRARY, f"/mnt/{mount}/{sub}/in",
                               str(megabytes), "7", out], env=ENV)
    # Stopped once its file has begun to grow.
    deadline = time.monotonic() + 30
    size = 0
    while time.monotonic() < deadline and writer.poll() is None:
        files = os.listdir(f"{base}/{sub}/in")
        size = os.stat(f"{base}/{sub}/in/{files[0]}").st_size if files else 0
        if size > 0:
            break
        time.sleep(0.02)
    stopped_at = size
    if writer.poll() is None:
        writer.send_signal(signal.SIGSTOP)
        time.sleep(stall)
        files = os.listdir(f"{base}/{sub}/in")
        during = [n for n in files]
        printed_during = printed.count()
        writer.send_signal(signal.SIGCONT)
    else:
        during, printed_during = [], printed.count()
    writer.wait(120)
    for _ in range(100):
        if printed.count() or not os.listdir(f"{base}/{sub}/in"):
            break
        time.sleep(0.2)
    time.sleep(1)
    consumer.send_signal(signal.SIGTERM)
    consumer.wait(60)
    printed.join()
    return {"mount": mount, "result": read(out), "stopped_at_bytes": stopped_at,
            "printed_during_stall": printed_during, "waiting_during_stall": during,
            "printed": "".join(line for _, line in printed.lines),
            "said": consumer.stderr.read().decode(errors="replace")[-2000:],
            "expected_field9": (megabytes << 20) - 4}


def leftover_phase():
    """An empty file under a task's name, as an uncertain create leaves it
    (made through a client, closed), and a beginning of a line: watch
    --once on the server's folder must set both aside, printing neither."""
    sub = "leftovers"
    out = {}
    for kind, mount in (("cifs", "smb311-strict"), ("nfs", "nfs42")):
        base = served(kind)
        os.makedirs(f"{base}/{sub}/in")
        os.makedirs(f"{base}/{sub}/taken")
        open(f"/mnt/{mount}/{sub}/in/task_00000000000041.dat", "w").close()
        with open(f"/mnt/{mount}/{sub}/in/task_00000000000042.dat", "w") as f:
            f.write("42;a;b;0.50000;")
        time.sleep(2.5)
        r = subprocess.run([TOOL, "watch", "--once", "--json", "--abandon", "2", "--claim",
                            f"{base}/{sub}/taken", f"{base}/{sub}/in"], env=ENV,
                           capture_output=True, text=True, timeout=120)
        out[kind] = {"exit": r.returncode, "printed": r.stdout, "said": r.stderr,
                     "taken": summary(f"{base}/{sub}/taken"),
                     "waiting": sorted(os.listdir(f"{base}/{sub}/in"))}
    return out


def main():
    plan = json.load(open("/job/plan.json"))
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    began = time.monotonic()
    serve()
    log(f"served and mounted in {time.monotonic() - began:.1f} s")
    for phase in plan:
        name, what = phase["name"], phase["what"]
        log("phase", name)
        t = time.monotonic()
        try:
            if what == "writers":
                result = writers_phase(name, phase["kind"], phase["mounts"], phase["seconds"],
                                       phase["threads"], phase.get("cut"))
            elif what == "consumer":
                result = consumer_phase(name, phase["kind"], phase["where"],
                                        phase["writers"], phase["mode"], phase["threads"],
                                        phase["calls"], phase.get("watch", []),
                                        phase.get("drain", 60),
                                        phase.get("processes_per_mount", 1),
                                        phase.get("check_listing", False))
            elif what == "operations":
                result = operations_phase()
            elif what == "observe":
                result = observe_phase(phase["kind"], phase["writer"], phase["observer"],
                                       phase["seconds"])
            elif what == "stall":
                result = stall_phase(phase["kind"], phase["mount"], phase["megabytes"],
                                     phase["stall"])
            elif what == "leftovers":
                result = leftover_phase()
            else:
                raise ValueError(what)
            result["phase_seconds"] = time.monotonic() - t
        except Exception as e:  # recorded: the host's checks fail on it
            result = {"failed": f"{type(e).__name__}: {e}"}
        with open(f"{OUT}/{name}.json", "w") as f:
            json.dump(result, f)
        log("phase", name, f"{time.monotonic() - t:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
