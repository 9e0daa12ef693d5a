"""Network shares between machines made of network namespaces, for the
suites that write into them: Share serves one folder from a server
namespace (OpenSSH with sshfs, or a replica-3 GlusterFS volume) and mounts
it in client namespaces on one bridge, and Net applies the faults (cuts,
losses, delays) on that bridge. A reaper in a process of its own tears down
whatever was made, even when the driver is killed: this file run with
--reap.
"""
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

from checks import Skip

CLIENT_DIR = "/run/netns"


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
        # Until every one is gone (not merely the first).
        for _ in range(30):
            if not any(os.path.exists(f"/proc/{p}") for p in pids):
                break
            time.sleep(0.1)
    quiet(["ip", "netns", "del", ns])


def holders(folder):
    """The processes (but this one) whose working folder or open files are
    in `folder`."""
    inside = lambda path: path == folder or path.startswith(folder + "/")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            links = [os.readlink(f"/proc/{pid}/cwd")] + [
                os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            continue  # gone, or not ours to look at
        if any(inside(link) for link in links):
            found.append(int(pid))
    return found


def remove_root(root):
    """Removes a suite's folder (its keys, the served folder, the mount
    points): first the processes still at work in it, such as a consumer or
    writer that outlived a driver killed from outside, which would make its
    files again as they go."""
    for _ in range(5):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = holders(root)
            for p in pids:
                try:
                    os.kill(p, sig)
                except OSError:
                    pass
            for _ in range(30):
                if not any(os.path.exists(f"/proc/{p}") for p in pids):
                    break
                time.sleep(0.1)
        shutil.rmtree(root, ignore_errors=True)
        if not os.path.lexists(root):
            return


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
        remove_root(r)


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
            # Made anew: a delay may come again after undelay().
            shutil.rmtree(folder, ignore_errors=True)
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
    server sees it, `mounts` the clients' mount points, each mounted with
    `mount_options` besides the suite's own."""

    def __init__(self, clients=3, kind="sshfs", mount_options=()):
        if kind not in ("sshfs", "glusterfs"):
            raise ValueError(kind)
        self.kind = kind
        self.mount_options = tuple(mount_options)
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
        self.mounts.append(self.mount(client, client, self.mount_options))

    def mount(self, client, name, options=()):
        """Mounts the share in the client's namespace at ROOT/name (sshfs
        with these -o options besides the suite's own) and returns the
        point; a client may have several mounts."""
        point = os.path.join(self.root, name)
        os.mkdir(point)
        if self.kind == "sshfs":
            options = ",".join([
                f"IdentityFile={self.key}", "StrictHostKeyChecking=no",
                "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR",
                "reconnect", "ServerAliveInterval=1", "ServerAliveCountMax=3",
                "ConnectTimeout=3", *options])
            cmd = ["sshfs", "-o", options, f"root@{self.net.address['srv']}:{self.served}",
                   point]
        else:
            cmd = ["glusterfs", f"--volfile-server={self.net.address['srv']}",
                   f"--volfile-id={self.volume}",
                   f"--log-file={self.root}/log/{name}.log", *options, point]
        self.reaper.tell(f"mount {point}")
        r = subprocess.run(self.net.enter(client, cmd), capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0 or not os.path.ismount(point):
            raise Skip(f"cannot mount with {cmd[0]}: {r.stderr.strip() or r.returncode}")
        self._mounted.append(point)
        return point

    def popen(self, host, cmd, **kw):
        """Starts cmd in the host's namespace ("srv" or a client)."""
        return subprocess.Popen(self.net.enter(host, cmd), **kw)

    def pids(self, host, program):
        """(pid, argv) of the host's processes that run `program`."""
        r = subprocess.run(["ip", "netns", "pids", self.net.ns(host)],
                           capture_output=True, text=True)
        found = []
        for p in r.stdout.split():
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    argv = [a.decode() for a in f.read().split(b"\0") if a]
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) == program:
                found.append((int(p), argv))
        return found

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
if __name__ == "__main__" and sys.argv[1:] == ["--reap"]:
    reap()
