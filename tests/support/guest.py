"""Debian 12 guests for the suites that need a real systemd or real kernel
shares: Image builds a guest root from Debian's packages with mmdebstrap
(minbase) and an ext4 image of it (mkfs.ext4 -d), cached in the build
folder under a key made of its package list and setup; boot_qemu boots the
image in QEMU (KVM where it really boots, TCG otherwise; -snapshot, so each
boot starts clean; -nic none) and boot_nspawn boots the root in
systemd-nspawn (an overlay on tmpfs, no network). Either way a job folder
is handed in at /job (9p, or a bind mount): the guest runs /job/run as
root once it has booted, writes its output to /job/output and its exit
status to /job/status, and powers off. A reaper in a process of its own
ends the guest and removes its cgroups and scratch folders even when the
driver is killed: this file run with --reap.

Run as a program: guest.py build --cache DIR [--kind KIND] builds (or
finds) the image; guest.py --reap is the reaper.
"""
import argparse
import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from checks import Skip

SUITE = "bookworm"
# What every guest has: systemd as init, the tools the jobs use.
BASE = ["systemd", "systemd-sysv", "dbus", "udev", "kmod", "mount", "procps", "iproute2",
        "passwd", "adduser", "libnss-systemd", "python3", "linux-image-amd64",
        "initramfs-tools", "nftables", "util-linux"]
# Each kind of guest: BASE and these. One image serves both the service
# suite (nspawn) and the shares suite (QEMU), so that one build is cached.
KINDS = {
    "shares": BASE + ["samba", "nfs-kernel-server", "cifs-utils", "nfs-common"],
}
# Daemons that the jobs start themselves: none is started at boot.
DISABLED = ["smbd", "nmbd", "samba-ad-dc", "nfs-server", "nfs-mountd", "rpcbind",
            "rpcbind.socket", "nfs-blkmap", "nfs-idmapd", "rpc-statd", "rpc-svcgssd",
            "apt-daily.timer", "apt-daily-upgrade.timer", "e2scrub_all.timer",
            "fstrim.timer", "systemd-timesyncd", "getty@tty1", "serial-getty@ttyS0"]
# Bumped when what the build does changes, so that a cached image is made
# again.
SETUP = 3

JOB_RUNNER = r"""#!/bin/sh
# Runs the test's job once the guest has booted, then powers it off.
mountpoint -q /job ||
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=1048576,cache=none job /job
rc=0
if [ -x /job/run ]; then
  (cd /job && ./run) >/job/output 2>&1 || rc=$?
else
  echo "no /job/run" >/job/output
  rc=100
fi
echo "$rc" >/job/status.tmp && mv /job/status.tmp /job/status
sync
# A virtual machine's disk is a snapshot that nothing keeps: off at once,
# without unmounting shares whose servers stop first (that waits minutes).
if systemd-detect-virt --vm --quiet; then
  systemctl poweroff --force --force
fi
systemctl poweroff --no-block
"""

JOB_UNIT = """[Unit]
Description=The test's job in /job
After=multi-user.target
ConditionPathExists=!/etc/guest-no-job

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/guest-job
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
"""


def quiet(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class Image:
    """The guest of `kind` in CACHE/KEY/: root/ (the tree, for nspawn),
    root.ext4 (for QEMU), vmlinuz and initrd.img. Built once per key, under
    a lock, so that suites run at once share one build."""

    def __init__(self, cache, kind="shares"):
        self.packages = sorted(set(KINDS[kind]))
        key = hashlib.sha256(json.dumps([SUITE, self.packages, DISABLED, JOB_RUNNER,
                                         JOB_UNIT, SETUP]).encode()).hexdigest()[:16]
        self.folder = os.path.join(os.path.abspath(cache), f"{kind}-{key}")
        self.root = os.path.join(self.folder, "root")
        self.image = os.path.join(self.folder, "root.ext4")
        self.kernel = os.path.join(self.folder, "vmlinuz")
        self.initrd = os.path.join(self.folder, "initrd.img")
        self.done = os.path.join(self.folder, "done")

    def ready(self):
        return os.path.exists(self.done)

    def build(self, log=sys.stdout):
        """Builds the image unless it is there; returns the seconds it took
        (0 when cached)."""
        os.makedirs(os.path.dirname(self.folder), exist_ok=True)
        with open(self.folder + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if self.ready():
                return 0.0
            for tool in ("mmdebstrap", "mkfs.ext4"):
                if shutil.which(tool) is None:
                    raise RuntimeError(f"{tool} is not installed (scripts/install-deps.sh guest)")
            began = time.monotonic()
            shutil.rmtree(self.folder, ignore_errors=True)
            os.makedirs(self.folder)
            self._debootstrap(log)
            self._image(log)
            with open(self.done, "w") as f:
                f.write(" ".join(self.packages) + "\n")
            # Older builds of other keys are of no use: one image per kind.
            kind = os.path.basename(self.folder).split("-")[0]
            parent = os.path.dirname(self.folder)
            for other in os.listdir(parent):
                path = os.path.join(parent, other)
                if other.startswith(kind + "-") and path not in (self.folder,
                                                                 self.folder + ".lock"):
                    if os.path.isdir(path):
                        shutil.rmtree(path, ignore_errors=True)
                    else:
                        os.remove(path)
            return time.monotonic() - began

    def _debootstrap(self, log):
        setup = os.path.join(self.folder, "setup")
        os.makedirs(setup)
        with open(os.path.join(setup, "guest-job"), "w") as f:
            f.write(JOB_RUNNER)
        with open(os.path.join(setup, "guest-job.service"), "w") as f:
            f.write(JOB_UNIT)
        # The machine's own sources (its mirror and keys) for the guest's
        # packages.
        sources = "/etc/apt/sources.list.d/debian.sources"
        mirror = [sources] if os.path.exists(sources) else []
        hooks = [
            f'install -m 755 {setup}/guest-job "$1/usr/local/sbin/guest-job"',
            f'install -m 644 {setup}/guest-job.service "$1/etc/systemd/system/"',
            'chroot "$1" systemctl enable guest-job.service',
            'chroot "$1" systemctl disable ' + " ".join(DISABLED) + " || true",
            'chroot "$1" systemctl mask systemd-networkd-wait-online.service '
            'systemd-firstboot.service || true',
            'echo guest >"$1/etc/hostname"',
            'printf "127.0.0.1 localhost\\n127.0.1.1 guest\\n" >"$1/etc/hosts"',
            'printf "/dev/vda / ext4 rw,noatime 0 1\\n" >"$1/etc/fstab"',
            'mkdir -p "$1/job"',
            # nspawn wants a machine id file; every boot makes its own.
            ': >"$1/etc/machine-id"',
            # Root logs in on the console without a password (by hand only).
            'chroot "$1" passwd -d root',
        ]
        cmd = ["mmdebstrap", "--variant=minbase", "--mode=root", "--format=directory",
               "--include=" + ",".join(self.packages),
               "--dpkgopt=path-exclude=/usr/share/man/*",
               "--dpkgopt=path-exclude=/usr/share/locale/*",
               *(f"--customize-hook={h}" for h in hooks),
               SUITE, self.root, *mirror]
        r = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT)
        shutil.rmtree(setup, ignore_errors=True)
        if r.returncode != 0:
            raise RuntimeError(f"mmdebstrap failed ({r.returncode})")

    def _image(self, log):
        boot = os.path.join(self.root, "boot")
        kernels = sorted(n for n in os.listdir(boot) if n.startswith("vmlinuz-"))
        initrds = sorted(n for n in os.listdir(boot) if n.startswith("initrd.img-"))
        if not kernels or not initrds:
            raise RuntimeError("the guest has no kernel or initramfs in /boot")
        shutil.copy(os.path.join(boot, kernels[-1]), self.kernel)
        shutil.copy(os.path.join(boot, initrds[-1]), self.initrd)
        size = 0
        for path, dirs, files in os.walk(self.root):
            for n in files:
                try:
                    size += os.lstat(os.path.join(path, n)).st_size
                except OSError:
                    pass
        # Room for what the jobs write (the snapshot keeps it out of the
        # image), sparse.
        megabytes = size // (1 << 20) + 1536
        r = subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "guest", "-E",
                            "root_owner=0:0", "-d", self.root, self.image, f"{megabytes}M"],
                           stdout=log, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise RuntimeError(f"mkfs.ext4 failed ({r.returncode})")


def kvm_works():
    """Whether /dev/kvm can boot a stock kernel: it must open, and the
    processor must offer vmx or svm (a paravirtual /dev/kvm without them
    hangs the Debian kernel in its decompressor)."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
    except OSError:
        return False
    try:
        with open("/proc/cpuinfo") as f:
            flags = f.read()
    except OSError:
        return False
    return " vmx" in flags or " svm" in flags


def qemu_reason():
    """Why this machine cannot run the QEMU guests, or None."""
    if shutil.which("qemu-system-x86_64") is None:
        return "qemu-system-x86_64 is not installed (scripts/install-deps.sh guest)"
    if os.geteuid() != 0:
        return "the guests are built and booted as root"
    return None


def nspawn_reason():
    if shutil.which("systemd-nspawn") is None:
        return "systemd-nspawn is not installed (scripts/install-deps.sh guest)"
    if os.geteuid() != 0:
        return "the guests are built and booted as root"
    return None


# The cgroup hierarchies a process of this machine may be placed in: the
# unified one and the named systemd one (hybrid hosts have both).
CGROUP_ROOTS = ["/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"]


def cgroup_hierarchies():
    """The mounted hierarchies that nspawn works in: (root, path of this
    process in it)."""
    found = []
    try:
        with open("/proc/self/cgroup") as f:
            mine = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError:
        return found
    for hid, controllers, path in mine:
        if hid == "0":
            root = "/sys/fs/cgroup/unified" if os.path.isdir(
                "/sys/fs/cgroup/unified") else "/sys/fs/cgroup"
        elif controllers == "name=systemd":
            root = "/sys/fs/cgroup/systemd"
        else:
            continue
        if os.path.exists(os.path.join(root, "cgroup.procs")):
            found.append((root, path))
    return found


def remove_cgroup(path):
    """Kills what is left in the cgroup and below, then removes it, leaves
    first."""
    if not os.path.isdir(path):
        return
    for sig in (signal.SIGKILL,):
        for folder, dirs, files in os.walk(path):
            try:
                with open(os.path.join(folder, "cgroup.procs")) as f:
                    for pid in f.read().split():
                        try:
                            os.kill(int(pid), sig)
                        except OSError:
                            pass
            except OSError:
                pass
    deadline = time.monotonic() + 10
    while os.path.isdir(path) and time.monotonic() < deadline:
        for folder, dirs, files in os.walk(path, topdown=False):
            try:
                os.rmdir(folder)
            except OSError:
                pass
        if os.path.isdir(path):
            time.sleep(0.1)


def stop_process(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pid, sig)
        except OSError:
            try:
                os.kill(pid, sig)
            except OSError:
                return
        for _ in range(50):
            try:
                os.kill(pid, 0)
            except OSError:
                return
            # A zombie of ours is gone as far as the guest goes.
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ", 1)[1].startswith("Z"):
                        return
            except (OSError, IndexError):
                return
            time.sleep(0.1)


def reap():
    """Runs in a process of its own: reads "pid PID", "cgroup PATH",
    "mount PATH" and "root PATH" lines until its input closes, then ends
    the processes (their process groups), unmounts, removes the cgroups and
    the folders. The input closes when the driver is done, and also when it
    was killed."""
    kinds = {k: [] for k in ("pid", "cgroup", "mount", "root")}
    for line in sys.stdin:
        kind, _, value = line.strip().partition(" ")
        if kind in kinds:
            kinds[kind].append(value)
    for pid in kinds["pid"]:
        stop_process(int(pid))
    for m in reversed(kinds["mount"]):
        if os.path.ismount(m):
            quiet(["umount", "-l", m])
    for c in kinds["cgroup"]:
        remove_cgroup(c)
    for r in kinds["root"]:
        shutil.rmtree(r, ignore_errors=True)


class Reaper:
    """The reaper, no child of the driver (setsid -f: a test runner that
    ends the driver's process tree does not end it); its input is the
    driver's word, its output closes when it is done."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["setsid", "-f", sys.executable, os.path.abspath(__file__), "--reap"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.wait()

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.stdout.close()


class Job:
    """A job folder: `run` (a shell or Python script) and the files it
    needs, handed to the guest at /job; after the boot, `status` and
    `output` hold what it did, and the folder what it wrote."""

    def __init__(self, scratch, script, files=()):
        self.folder = tempfile.mkdtemp(prefix="job-", dir=scratch)
        os.chmod(self.folder, 0o755)
        run = os.path.join(self.folder, "run")
        with open(run, "w") as f:
            f.write(script)
        os.chmod(run, 0o755)
        for src, name in files:
            dst = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.isdir(src):
                shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst)
        self.status, self.output, self.seconds = None, "", 0.0

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def finished(self):
        try:
            self.status = int(self.read("status").strip())
        except (OSError, ValueError):
            self.status = None
        try:
            self.output = self.read("output")
        except OSError:
            self.output = ""
        return self.status is not None


def console_tail(console):
    """The last lines the guest wrote on its console ("" if none)."""
    try:
        with open(console, errors="replace") as f:
            return f.read()[-3000:]
    except OSError:
        return ""


def wait_guest(proc, job, timeout, console):
    """Waits for the guest to end (or kills it at the deadline); the job's
    status, or None."""
    began = time.monotonic()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        stop_process(proc.pid)
        proc.wait()
        tail = console_tail(console)
        raise RuntimeError(f"the guest did not finish within {timeout} s; its console "
                           f"ended:\n{tail}")
    job.seconds = time.monotonic() - began
    if not job.finished():
        tail = console_tail(console)
        raise RuntimeError(f"the guest ended (exit {proc.returncode}) without a job "
                           f"status; its console ended:\n{tail}")
    return job.status


def boot_qemu(image, job, timeout, cpus=2, memory=1536, reaper=None):
    """Boots the image in QEMU with the job at /job; returns its status
    (the job's output in job.output). TCG unless KVM really works; no
    network interface; the image is not written (-snapshot)."""
    reason = qemu_reason()
    if reason:
        raise Skip(reason)
    accel = ["-accel", "kvm", "-cpu", "host"] if kvm_works() else \
        ["-accel", "tcg,tb-size=256", "-cpu", "max"]
    console = job.path("console.log")
    cmd = ["qemu-system-x86_64", *accel, "-machine", "q35", "-smp", str(cpus),
           "-m", str(memory), "-nodefaults", "-no-user-config", "-display", "none",
           "-serial", f"file:{console}", "-monitor", "none", "-nic", "none",
           "-no-reboot", "-snapshot",
           "-drive", f"file={image.image},format=raw,if=virtio,cache=unsafe",
           "-virtfs", f"local,path={job.folder},mount_tag=job,security_model=none,"
                      "multidevs=remap",
           "-kernel", image.kernel, "-initrd", image.initrd,
           "-append", "root=/dev/vda rw console=ttyS0 panic=-1 quiet loglevel=4 "
                      "systemd.show_status=0 systemd.log_color=0 net.ifnames=0 "
                      "tsc=reliable mitigations=off"]
    own = reaper is None
    reaper = reaper or Reaper()
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(job.path("qemu.log"), "w"),
                                start_new_session=True)
        reaper.tell(f"pid {proc.pid}")
        return wait_guest(proc, job, timeout, console)
    finally:
        if own:
            reaper.finish()


def boot_nspawn(image, job, timeout, reaper=None, binds=()):
    """Boots the image's root in systemd-nspawn with the job at /job (a
    bind mount): systemd as the container's init, the root read-only under
    an overlay on tmpfs, no network. nspawn runs in cgroups of its own
    (its payload/ and supervisor/ below them), removed afterwards."""
    reason = nspawn_reason()
    if reason:
        raise Skip(reason)
    own = reaper is None
    reaper = reaper or Reaper()
    name = "taskdrop-guest-%d-%d" % (os.getpid(), int(time.time() * 1000) % 100000)
    groups = []
    try:
        for root, path in cgroup_hierarchies():
            group = os.path.join(root, path.lstrip("/"), name)
            os.mkdir(group)
            reaper.tell(f"cgroup {group}")
            groups.append(group)
        console = job.path("console.log")

        def enter():
            os.setsid()
            for g in groups:
                with open(os.path.join(g, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))

        cmd = ["systemd-nspawn", "--quiet", "--boot", "--volatile=overlay",
               "--register=no", "--keep-unit", "--private-network",
               f"--machine={name[:60]}", f"--directory={image.root}",
               f"--bind={job.folder}:/job", *(f"--bind={b}" for b in binds),
               "--console=pipe"]
        with open(console, "w") as out:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, preexec_fn=enter)
        reaper.tell(f"pid {proc.pid}")
        return wait_guest(proc, job, timeout, console)
    finally:
        if own:
            reaper.finish()
        else:
            for g in groups:
                remove_cgroup(g)


def main():
    if sys.argv[1:] == ["--reap"]:
        reap()
        return 0
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    b = sub.add_parser("build")
    b.add_argument("--cache", required=True)
    b.add_argument("--kind", default="shares", choices=sorted(KINDS))
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: the guest image is built as root")
        return 77
    image = Image(args.cache, args.kind)
    took = image.build()
    if took:
        print(f"built {image.folder} in {took:.0f} s")
    else:
        print(f"cached: {image.folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
