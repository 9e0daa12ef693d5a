#!/usr/bin/env python3
"""Task files on network shares between machines: network namespaces on a
bridge stand in for a server and several client machines. One folder is
served by OpenSSH (mounted through sshfs) and by GlusterFS (a replica-3
volume, mounted through its FUSE client), and writers on every client write
into it while the network between them fails: one client cut off for a
moment, packets lost, packets delayed, and one client cut off for longer
than ssh's keep-alive.

  shared_folder_test.py --probe PROBE_HOST --library LIBRARY
                        [--wine RUNNER] [--faketime LIBFAKETIME]
                        [--clients N] [--processes N] [--threads N] [--seconds N]
                        [--shares sshfs,glusterfs]

Writers are probe_host processes (run through RUNNER, a Wine launcher, for a
Windows build, then through one client's mount at a smaller scale). Every
check reads the folder on the server's side. Exits 0 when every check
passed, 1 when one failed, and 77 (skipped) when this machine cannot make
namespaces, serve or mount a share, saying why.

Nothing here talks to an address outside the namespaces it made: a
blackhole route for the test subnet is in place in the machine's own
namespace before the first address exists, and nothing is ever sent from
the machine's own namespace to a test address.
"""
import argparse
import fcntl
import ipaddress
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
CLIENT_DIR = "/run/netns"


class Skip(Exception):
    pass


def quiet(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def must(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def unmount(point, lazy=False):
    if lazy:
        quiet(["fusermount3", "-u", "-z", point])
        quiet(["umount", "-l", point])
        return True
    return (quiet(["fusermount3", "-u", point]).returncode == 0
            or quiet(["umount", point]).returncode == 0)


def stop_namespace(ns):
    """Stops every process in the namespace, then removes it (with its
    devices, bridges and nft tables)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        pids = [int(p) for p in r.stdout.split()]
        for p in pids:
            try:
                os.kill(p, sig)
            except OSError:
                pass
        for _ in range(30):
            if not all(os.path.exists(f"/proc/{p}") for p in pids) or not pids:
                break
            time.sleep(0.1)
    quiet(["ip", "netns", "del", ns])


def remove_new(snapshot):
    """Removes what appeared in the system's folders since the snapshot: a
    file listing the folders, then every path that was in them."""
    with open(snapshot) as f:
        lines = f.read().splitlines()
    folders, before = lines[0].split("\t"), set(lines[1:])
    for folder in folders:
        for path, dirs, files in os.walk(folder, topdown=False):
            for name in files + dirs:
                full = os.path.join(path, name)
                if full in before:
                    continue
                if os.path.isdir(full) and not os.path.islink(full):
                    shutil.rmtree(full, ignore_errors=True)
                else:
                    try:
                        os.remove(full)
                    except OSError:
                        pass


def snapshot(folders, into):
    paths = []
    for folder in folders:
        for path, dirs, files in os.walk(folder):
            paths += [os.path.join(path, n) for n in dirs + files]
    with open(into, "w") as f:
        f.write("\t".join(folders) + "\n" + "".join(p + "\n" for p in paths))


def teardown(mounts, namespaces, routes, snapshots, roots):
    for m in reversed(mounts):
        if os.path.ismount(m):
            unmount(m, lazy=True)
    for ns in namespaces:
        stop_namespace(ns)
    for r in routes:
        quiet(["ip", "route", "del", "blackhole", r])
    for s in snapshots:
        if os.path.exists(s):
            remove_new(s)
            os.remove(s)
    for r in roots:
        shutil.rmtree(r, ignore_errors=True)


def reap():
    """Runs in a process of its own: reads "mount PATH", "netns NAME",
    "route SUBNET", "snapshot FILE" and "root PATH" lines until its input
    closes, then unmounts, stops and removes what is still there: the
    processes of each namespace (daemons and clients included), the
    namespaces with their links, bridges, taps and nft tables, the route,
    what appeared in the system's folders and the test's folders. The input
    closes when the driver is done, and also when it was killed."""
    kinds = {k: [] for k in ("mount", "netns", "route", "snapshot", "root")}
    for line in sys.stdin:
        kind, _, value = line.strip().partition(" ")
        if kind in kinds:
            kinds[kind].append(value)
    teardown(kinds["mount"], kinds["netns"], kinds["route"], kinds["snapshot"],
             kinds["root"])


class Reaper:
    def __init__(self, lock=None):
        # It shares the lock, if any, so the lock is held until it has
        # cleaned up, even when the driver was killed.
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--reap"],
            stdin=subprocess.PIPE, text=True, start_new_session=True,
            pass_fds=[lock] if lock is not None else [])

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self):
        """Tears down everything it was told about, and waits for that."""
        self.proc.stdin.close()
        self.proc.wait()


def free_subnet():
    """/24 subnets of 10.0.0.0/8 that no route or address of this machine
    touches, in random order."""
    used = []
    for cmd in (["ip", "-4", "route", "show", "table", "all"], ["ip", "-4", "addr"]):
        for word in must(cmd).split():
            try:
                used.append(ipaddress.ip_network(word, strict=False))
            except ValueError:
                pass
    used = [u for u in used if u.prefixlen > 0]
    for _ in range(200):
        net = ipaddress.ip_network(f"10.{random.randint(200, 254)}.{random.randint(0, 255)}.0/24")
        if not any(net.overlaps(u) for u in used):
            yield net


class Net:
    """A bridge in a namespace of its own ("net") and one namespace per
    machine, each with one veth link to the bridge and one address. The
    faults are applied on the bridge: nft rules for cuts and losses, a
    vde_switch hub and a wirefilter in the middle of a link for delay."""

    def __init__(self, reaper, root, hosts):
        for tool in ("ip", "nsenter", "nft"):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is not installed")
        if os.geteuid() != 0:
            raise Skip("network namespaces need root")
        self.reaper, self.root = reaper, root
        for _ in range(100):
            self.prefix = "td%04x" % random.randrange(0x10000)
            if not any(n.startswith(self.prefix + "-") for n in
                       (os.listdir(CLIENT_DIR) if os.path.isdir(CLIENT_DIR) else [])):
                break
        self.hosts = list(hosts)
        self.delayed = {}
        self.table = False
        # The guard comes first: with the blackhole route in place, nothing
        # addressed to the subnet can leave through the machine's interfaces.
        self.subnet = None
        for net in free_subnet():
            if quiet(["ip", "route", "add", "blackhole", str(net)]).returncode == 0:
                self.subnet = net
                reaper.tell(f"route {net}")
                break
        if self.subnet is None:
            raise Skip("cannot add a blackhole route for a test subnet")
        base = self.subnet.network_address
        self.address = {h: str(base + (1 if i == 0 else 9 + i)) for i, h in enumerate(self.hosts)}
        for name in ["net"] + self.hosts:
            # Told once made: a name taken by another run stays its own.
            r = subprocess.run(["ip", "netns", "add", self.ns(name)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise Skip(f"cannot make a network namespace: {r.stderr.strip()}")
            reaper.tell(f"netns {self.ns(name)}")
        self.bridge = self.prefix + "br"
        self.ip("net", "link", "add", self.bridge, "type", "bridge")
        self.ip("net", "link", "set", self.bridge, "up")
        for h in self.hosts:
            self.ip("net", "link", "add", self.port(h), "type", "veth", "peer", "name",
                    "eth0", "netns", self.ns(h))
            self.ip("net", "link", "set", self.port(h), "master", self.bridge, "up")
            self.ip(h, "link", "set", "lo", "up")
            self.ip(h, "addr", "add", f"{self.address[h]}/24", "dev", "eth0")
            self.ip(h, "link", "set", "eth0", "up")

    def ns(self, host):
        return f"{self.prefix}-{host}"

    def port(self, host):
        return self.prefix + host

    def enter(self, host, cmd):
        return ["nsenter", f"--net={CLIENT_DIR}/{self.ns(host)}", *cmd]

    def ip(self, host, *args):
        must(["ip", "-n", self.ns(host), *args])

    def _rules(self, rules):
        self.heal()
        must(self.enter("net", ["nft", "-f", "-"]), input=f"""table bridge {self.prefix} {{
  chain cut {{
    type filter hook forward priority 0; policy accept;
{rules}
  }}
}}
""")
        self.table = True

    def partition(self, host):
        """Cuts the host off: every frame to or from its link is dropped."""
        p = self.port(host)
        if host in self.delayed:
            p = self.delayed[host]
        self._rules(f"    iifname \"{p}\" counter drop\n    oifname \"{p}\" counter drop")

    def lose(self, percent):
        """Drops that share of the frames crossing the bridge, each way."""
        self._rules(f"    numgen random mod 100 < {percent} counter drop")

    def heal(self):
        """Removes the nft rules; returns how many frames they dropped."""
        if not self.table:
            return 0
        listing = must(self.enter("net", ["nft", "list", "table", "bridge", self.prefix]))
        words = listing.split()
        dropped = sum(int(words[i + 1]) for i, w in enumerate(words) if w == "packets")
        quiet(self.enter("net", ["nft", "delete", "table", "bridge", self.prefix]))
        self.table = False
        return dropped

    def delay(self, hosts, ms):
        """Delays both directions of each host's link by ms: the link moves
        to a bridge of its own with tap A, a vde_switch hub serves tap A,
        and wirefilter carries frames between the hub and tap B, which is
        on the main bridge."""
        for tool in ("vde_switch", "wirefilter"):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is not installed")
        for h in hosts:
            a, b, br = self.port(h) + "a", self.port(h) + "b", self.port(h) + "d"
            folder = os.path.join(self.root, f"vde-{h}")
            os.mkdir(folder)
            self.ip("net", "tuntap", "add", a, "mode", "tap")
            self.ip("net", "tuntap", "add", b, "mode", "tap")
            self.ip("net", "link", "add", br, "type", "bridge")
            self.ip("net", "link", "set", br, "up")
            self.ip("net", "link", "set", a, "master", br, "up")
            self.ip("net", "link", "set", b, "master", self.bridge, "up")
            self.ip("net", "link", "set", self.port(h), "master", br)
            with open(os.path.join(folder, "switch.log"), "w") as log:
                subprocess.run(self.enter("net", [
                    "vde_switch", "--daemon", "--hub", "--tap", a, "--sock",
                    os.path.join(folder, "sw")]), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=log, check=True)
            for _ in range(50):
                if os.path.exists(os.path.join(folder, "sw", "ctl")):
                    break
                time.sleep(0.1)
            with open(os.path.join(folder, "wirefilter.log"), "w") as log:
                subprocess.run(self.enter("net", [
                    "setsid", "-f", "sh", "-c",
                    f"sleep infinity | wirefilter -v {folder}/sw:tap://{b} -d {ms}"]),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
            self.delayed[h] = b
        time.sleep(0.5)

    def undelay(self):
        for h, b in list(self.delayed.items()):
            folder = os.path.join(self.root, f"vde-{h}")
            r = subprocess.run(["ip", "netns", "pids", self.ns("net")],
                               capture_output=True, text=True)
            for p in r.stdout.split():
                try:
                    with open(f"/proc/{p}/cmdline", "rb") as f:
                        if folder.encode() in f.read():
                            os.kill(int(p), signal.SIGTERM)
                except OSError:
                    pass
            self.ip("net", "link", "set", self.port(h), "master", self.bridge)
            for dev in (self.port(h) + "a", b, self.port(h) + "d"):
                quiet(["ip", "-n", self.ns("net"), "link", "del", dev])
            del self.delayed[h]

    def round_trip(self, source, target, port):
        """Milliseconds to open a TCP connection from one namespace to
        another's address (the server's), or None."""
        code = ("import socket,time\nt=time.monotonic()\n"
                f"socket.create_connection(({self.address[target]!r},{port}),timeout=5).close()\n"
                "print((time.monotonic()-t)*1000)")
        r = subprocess.run(self.enter(source, [sys.executable, "-c", code]),
                           capture_output=True, text=True, timeout=30)
        return float(r.stdout) if r.returncode == 0 else None


def system_lock():
    """What glusterd leaves in the system's folders is removed by what
    appeared there during the run, so one GlusterFS share at a time on a
    machine: the descriptor of a lock taken for the share's lifetime."""
    fd = os.open("/run/lock/taskdrop-glusterfs.lock" if os.path.isdir("/run/lock")
                 else os.path.join(tempfile.gettempdir(), "taskdrop-glusterfs.lock"),
                 os.O_RDWR | os.O_CREAT, 0o644)
    deadline = time.monotonic() + 240
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > deadline:
                os.close(fd)
                raise Skip("another GlusterFS share runs on this machine")
            time.sleep(0.5)


class Share:
    """One folder on a server namespace, mounted in `clients` client
    namespaces: kind "sshfs" (sshd with keys of its own, internal-sftp,
    sshfs with reconnect and a keep-alive of a few seconds) or "glusterfs"
    (glusterd started here with its state in the test's folder, a replica-3
    volume of three bricks, FUSE clients). `served` is the folder as the
    server sees it, `mounts` the clients' mount points."""

    def __init__(self, clients=3, kind="sshfs"):
        if kind not in ("sshfs", "glusterfs"):
            raise ValueError(kind)
        self.kind = kind
        tools = ("sshfs", "fusermount3", "ssh", "ssh-keygen") if kind == "sshfs" else \
            ("glusterd", "gluster", "glusterfs", "fusermount3")
        for tool in tools:
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is not installed")
        if not os.path.exists("/dev/fuse"):
            raise Skip("/dev/fuse is missing")
        self.lock = None
        if kind == "glusterfs":
            self.lock = system_lock()
        self.root = tempfile.mkdtemp(prefix=f"taskdrop-{kind}-")
        self.mounts, self.server, self._mounted = [], None, []
        self.reaper = Reaper(self.lock)
        self.reaper.tell(f"root {self.root}")
        self.clients = [f"c{i}" for i in range(clients)]
        try:
            self.net = Net(self.reaper, self.root, ["srv"] + self.clients)
            if kind == "sshfs":
                self._serve_sshfs()
            else:
                self._serve_glusterfs()
            for c in self.clients:
                self._mount(c)
        except BaseException:
            self.close()
            raise

    @property
    def port(self):
        return 22 if self.kind == "sshfs" else 24007

    def _mount(self, client):
        point = os.path.join(self.root, client)
        os.mkdir(point)
        if self.kind == "sshfs":
            options = ",".join([
                f"IdentityFile={self.key}", "StrictHostKeyChecking=no",
                "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR",
                "reconnect", "ServerAliveInterval=1", "ServerAliveCountMax=3",
                "ConnectTimeout=3"])
            cmd = ["sshfs", "-o", options, f"root@{self.net.address['srv']}:{self.served}",
                   point]
        else:
            cmd = ["glusterfs", f"--volfile-server={self.net.address['srv']}",
                   f"--volfile-id={self.volume}",
                   f"--log-file={self.root}/log/{client}.log", point]
        self.reaper.tell(f"mount {point}")
        r = subprocess.run(self.net.enter(client, cmd), capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0 or not os.path.ismount(point):
            raise Skip(f"cannot mount with {cmd[0]}: {r.stderr.strip() or r.returncode}")
        self._mounted.append(point)
        self.mounts.append(point)

    def sessions(self, client):
        """How many ssh sessions the server accepted from the client."""
        if self.kind != "sshfs":
            return 0
        with open(os.path.join(self.root, "sshd.log")) as f:
            accepted = f"Accepted publickey for root from {self.net.address[client]} port"
            return f.read().count(accepted)

    def _serve_sshfs(self):
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.access(sshd, os.X_OK):
            raise Skip("sshd is not installed")
        self.served = os.path.join(self.root, "served")
        os.mkdir(self.served)
        key = os.path.join(self.root, "client_key")
        host_key = os.path.join(self.root, "host_key")
        for k in (key, host_key):
            must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k])
        shutil.copy(key + ".pub", os.path.join(self.root, "authorized_keys"))
        self.key = key
        config = os.path.join(self.root, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port 22
ListenAddress {self.net.address['srv']}
HostKey {host_key}
PidFile {self.root}/sshd.pid
AuthorizedKeysFile {self.root}/authorized_keys
AllowUsers root
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
ClientAliveInterval 1
ClientAliveCountMax 3
Subsystem sftp internal-sftp
""")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        log = os.path.join(self.root, "sshd.log")
        self.server = subprocess.Popen(self.net.enter("srv", [sshd, "-D", "-e", "-f", config]),
                                       stderr=open(log, "w"))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise RuntimeError("sshd stopped: " + open(log).read())
            if "Server listening" in open(log).read():
                return
            time.sleep(0.1)
        raise RuntimeError("sshd does not listen")

    def _serve_glusterfs(self):
        system = ["/var/lib/glusterd", "/var/log/glusterfs", "/var/run/gluster"]
        shot = os.path.join(tempfile.gettempdir(), os.path.basename(self.root) + ".system")
        snapshot([d for d in system if os.path.isdir(d)], shot)
        self.reaper.tell(f"snapshot {shot}")
        for d in ("state", "run", "log", "bricks"):
            os.mkdir(os.path.join(self.root, d))
        volfile = os.path.join(self.root, "glusterd.vol")
        with open(volfile, "w") as f:
            f.write(f"""volume management
    type mgmt/glusterd
    option working-directory {self.root}/state
    option run-directory {self.root}/run
    option glusterd-sockfile {self.root}/run/glusterd.socket
    option transport-type socket
    option transport.socket.listen-port 24007
    option transport.socket.bind-address {self.net.address['srv']}
    option ping-timeout 0
    option event-threads 1
end-volume
""")
        r = subprocess.run(self.net.enter("srv", [
            "glusterd", "-f", volfile, "-l", f"{self.root}/log/glusterd.log",
            "-p", f"{self.root}/run/glusterd.pid", "-S", f"{self.root}/run/mgmt.socket"]),
            capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Skip(f"cannot start glusterd: {r.stderr.strip() or r.returncode}")
        self.volume = self.net.prefix + "v"
        bricks = [f"{self.net.address['srv']}:{self.root}/bricks/{i}" for i in range(3)]
        for i in range(3):
            os.mkdir(f"{self.root}/bricks/{i}")
        for args in (["volume", "create", self.volume, "replica", "3", *bricks, "force"],
                     ["volume", "start", self.volume]):
            for _ in range(50):
                r = subprocess.run(self._gluster(args), capture_output=True, text=True,
                                   timeout=60)
                if r.returncode == 0:
                    break
                time.sleep(0.2)  # glusterd may not answer yet
            else:
                raise Skip(f"gluster {' '.join(args[:2])}: {(r.stdout + r.stderr).strip()}")
        # The server's own view: a mount in the server's namespace.
        self.served = os.path.join(self.root, "served")
        os.mkdir(self.served)
        self.reaper.tell(f"mount {self.served}")
        must(self.net.enter("srv", [
            "glusterfs", f"--volfile-server={self.net.address['srv']}",
            f"--volfile-id={self.volume}", f"--log-file={self.root}/log/served.log",
            self.served]), timeout=60)
        self._mounted.append(self.served)

    def _gluster(self, args):
        return self.net.enter("srv", [
            "gluster", "--mode=script", f"--glusterd-sock={self.root}/run/glusterd.socket",
            f"--log-file={self.root}/log/cli.log", *args])

    def close(self):
        try:
            self._stop()
        finally:
            self.reaper.finish()
            if self.lock is not None:
                os.close(self.lock)

    def _stop(self):
        net = getattr(self, "net", None)
        if net is not None:
            net.heal()
            net.undelay()
        for m in reversed(self._mounted):
            for _ in range(50):
                if unmount(m):
                    break
                time.sleep(0.1)
            else:
                unmount(m, lazy=True)
        self._mounted, self.mounts = [], []
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()


class Host:
    """probe_host, run natively or through a Wine launcher."""

    def __init__(self, probe, library, wine):
        self.probe, self.library, self.wine = probe, library, wine

    def path(self, p):
        # Wine sees the Unix file system as drive Z:.
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def command(self, *args):
        cmd = [self.probe, *args]
        return [self.wine, *cmd] if self.wine else cmd

    def contend(self, folder, process, threads, seconds, log):
        return self.command("contend", self.path(self.library), self.path(folder),
                            str(process), str(threads), f"{seconds}s", self.path(log))

    def consume(self, folder, seconds, log):
        return self.command("consume", self.path(folder), str(seconds), self.path(log))


def line_of(call_id, process):
    return f"{call_id};{call_id};x;0.50000;-0.50000;0.00000;0.000;{process};y\r\n"


def wait_all(procs, timeout):
    try:
        deadline = time.monotonic() + timeout
        return [p.wait(max(1, deadline - time.monotonic())) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def run_all(commands, timeout):
    return wait_all([subprocess.Popen(c) for c in commands], timeout)


class Checks:
    def __init__(self):
        self.passed, self.failed, self.skipped = 0, 0, []

    def expect(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAILED {name}:")
            for p in problems[:20]:
                print("   ", p)
        else:
            self.passed += 1
            print(f"passed {name}")
        sys.stdout.flush()

    def skip(self, name, why):
        self.skipped.append(name)
        print(f"SKIPPED {name}: {why}")
        sys.stdout.flush()


def read_calls(logs):
    """call id -> (process, result, start, duration) from the writers' logs."""
    calls = {}
    for process, log in logs:
        for row in open(log):
            call_id, result, start, took = (int(v) for v in row.split())
            calls[call_id] = (process, result, start, took)
    return calls


def account(calls, folder, consumed, faulted):
    """Checks the folder (on the server's side) and what consumers took
    against the calls: no call returned 0 without its whole line; no line
    is there twice or mixed with another; every leftover (a file that is
    not the line of a call that returned 0) is empty or a beginning of the
    line of a call that returned 1 or 2, or the whole line of one that
    returned 2; without a fault no 2 and no leftover at all. Returns the
    problems and the figures."""
    problems = []
    results = {0: 0, 1: 0, 2: 0}
    for call_id, (_, result, _, _) in calls.items():
        if result not in results:
            problems.append(f"call {call_id} returned {result}")
        else:
            results[result] += 1
    contents = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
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
    all into one folder of the share, for `seconds`."""

    def __init__(self, host, share, args, name, seconds):
        self.folder = os.path.join(share.served, name)
        os.mkdir(self.folder)
        self.seconds, self.logs, commands = seconds, [], []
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
            return problems, "no figures", {}
        calls = read_calls(self.logs)
        return (*account(calls, self.folder, [], faulted), calls)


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
    storm = Storm(host, share, args, fault.replace(" ", "-"), seconds)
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
    checks.expect(f"{share.kind}: {FAULTS[fault]}", problems)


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
    if sys.argv[1:] == ["--reap"]:
        return reap()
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
    args = ap.parse_args()
    # A stop from outside (ctest's time-out) still unmounts and tears down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    host = Host(args.probe, args.library, args.wine)
    checks = Checks()
    account_cases(checks)
    for kind in args.shares.split(","):
        t0 = time.monotonic()
        try:
            share = Share(args.clients, kind)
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
