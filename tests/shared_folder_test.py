#!/usr/bin/env python3
"""Task files on a network share: one folder served by OpenSSH on 127.0.0.1
and mounted through several sshfs clients, each standing in for a machine.

  shared_folder_test.py --probe PROBE_HOST --library LIBRARY
                        [--wine RUNNER] [--faketime LIBFAKETIME]
                        [--clients N] [--processes N] [--threads N] [--seconds N]

Writers are probe_host processes (run through RUNNER, a Wine launcher, for a
Windows build). Every check reads the folder on the server's side. Exits 0
when every check passed, 1 when one failed, and 77 (skipped) when this
machine cannot serve or mount a share, saying why.
"""
import argparse
import getpass
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIPPED = 77


class Skip(Exception):
    pass


def reap():
    """Runs in a process of its own: reads "mount PATH", "pid N" and "root
    PATH" lines until its input closes, then unmounts, stops and removes
    what is still there, unless the last line was "done". Catches a driver
    that was killed."""
    mounts, pids, roots, done = [], [], [], False
    for line in sys.stdin:
        kind, _, value = line.strip().partition(" ")
        done = kind == "done"
        if kind == "mount":
            mounts.append(value)
        elif kind == "pid":
            pids.append(int(value))
        elif kind == "root":
            roots.append(value)
    if done:
        return
    for m in mounts:
        subprocess.run(["fusermount3", "-u", "-z", m], stderr=subprocess.DEVNULL)
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    time.sleep(1)
    for r in roots:
        shutil.rmtree(r, ignore_errors=True)


class Share:
    """sshd on a free port of 127.0.0.1 with keys of its own, serving one
    folder through internal-sftp, mounted by `clients` sshfs clients."""

    def __init__(self, clients):
        for tool in ("sshfs", "fusermount3", "ssh", "ssh-keygen"):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is not installed")
        self.sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.access(self.sshd, os.X_OK):
            raise Skip("sshd is not installed")
        if not os.path.exists("/dev/fuse"):
            raise Skip("/dev/fuse is missing")
        self.root = tempfile.mkdtemp(prefix="taskdrop-share-")
        self.served = os.path.join(self.root, "served")
        os.mkdir(self.served)
        self.mounts = []
        self.server = None
        self.reaper = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--reap"],
            stdin=subprocess.PIPE, text=True, start_new_session=True)
        self._tell(f"root {self.root}")
        try:
            self._serve()
            for i in range(clients):
                self._mount(i)
        except BaseException:
            self.close()
            raise

    def _tell(self, line):
        self.reaper.stdin.write(line + "\n")
        self.reaper.stdin.flush()

    def _serve(self):
        key = os.path.join(self.root, "client_key")
        host_key = os.path.join(self.root, "host_key")
        for k in (key, host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k],
                           check=True)
        shutil.copy(key + ".pub", os.path.join(self.root, "authorized_keys"))
        self.key = key
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.user = getpass.getuser()
        config = os.path.join(self.root, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile {self.root}/sshd.pid
AuthorizedKeysFile {self.root}/authorized_keys
AllowUsers {self.user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
""")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.server = subprocess.Popen([self.sshd, "-D", "-e", "-f", config],
                                       stderr=open(os.path.join(self.root, "sshd.log"), "w"))
        self._tell(f"pid {self.server.pid}")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise RuntimeError("sshd stopped: " + open(self.root + "/sshd.log").read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("sshd does not accept connections")

    def _mount(self, i):
        point = os.path.join(self.root, f"client{i}")
        os.mkdir(point)
        options = ",".join([f"port={self.port}", f"IdentityFile={self.key}",
                            "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                            "BatchMode=yes", "LogLevel=ERROR"])
        r = subprocess.run(["sshfs", "-o", options,
                            f"{self.user}@127.0.0.1:{self.served}", point],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or not os.path.ismount(point):
            raise Skip(f"cannot mount with sshfs: {r.stderr.strip() or r.returncode}")
        self._tell(f"mount {point}")
        self.mounts.append(point)

    def close(self):
        for m in self.mounts:
            for _ in range(50):
                if subprocess.run(["fusermount3", "-u", m],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                subprocess.run(["fusermount3", "-u", "-z", m], stderr=subprocess.DEVNULL)
        self.mounts = []
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self._tell("done")
        self.reaper.stdin.close()
        self.reaper.wait()
        shutil.rmtree(self.root, ignore_errors=True)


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


def run_all(commands, timeout):
    procs = [subprocess.Popen(c) for c in commands]
    try:
        return [p.wait(timeout) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


class Checks:
    def __init__(self):
        self.passed, self.failed = 0, 0

    def expect(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAILED {name}:")
            for p in problems[:20]:
                print("   ", p)
        else:
            self.passed += 1
            print(f"passed {name}")


def check_tasks(logs, folder, consumed):
    """Every call gave 0 or 1, never 2; the files left in `folder` and the
    contents the consumers took hold exactly the calls that gave 0, each
    once, each whole."""
    problems, written, results = [], {}, {0: 0, 1: 0}
    for process, log in logs:
        for row in open(log):
            call_id, result = (int(v) for v in row.split())
            if result not in (0, 1):
                problems.append(f"call {call_id} returned {result}")
                continue
            results[result] += 1
            if result == 0:
                written[call_id] = process
    contents = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            contents.append((name, f.read().decode()))
    for log in consumed:
        with open(log, "rb") as f:
            for n, line in enumerate(f.read().decode().splitlines(keepends=True)):
                contents.append((f"{os.path.basename(log)}:{n}", line))
    seen = set()
    for where, content in contents:
        call_id = int(content.split(";", 1)[0]) if content[:1].isdigit() else None
        if call_id not in written:
            problems.append(f"{where} holds a call that did not return 0: {content!r}")
        elif content != line_of(call_id, written[call_id]):
            problems.append(f"{where} is not the whole line: {content!r}")
        elif call_id in seen:
            problems.append(f"written twice: {call_id}")
        seen.add(call_id)
    missing = set(written) - seen
    if missing:
        problems.append(f"{len(missing)} calls returned 0 without a file, e.g. {min(missing)}")
    if results[0] == 0:
        problems.append("no call wrote a file")
    print(f"    {results[0]} written, {results[1]} name taken, "
          f"{len(contents)} files checked")
    return problems


def contention(host, share, args, checks):
    folder = os.path.join(share.served, "contend")
    os.mkdir(folder)
    logs, commands = [], []
    for c, mount in enumerate(share.mounts):
        for p in range(args.processes):
            process = c * 10 + p
            log = os.path.join(share.root, f"contend-{process}.log")
            logs.append((process, log))
            commands.append(host.contend(os.path.join(mount, "contend"), process,
                                         args.threads, args.seconds, log))
    codes = run_all(commands, args.seconds + 120)
    problems = [f"writer {i} exited with {c}" for i, c in enumerate(codes) if c != 0]
    checks.expect(f"{len(share.mounts)} clients x {args.processes} processes x "
                  f"{args.threads} threads for {args.seconds} s",
                  problems or check_tasks(logs, folder, []))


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
    checks.expect("a name one client wrote is taken for another", problems)


def with_consumer(host, share, args, checks, folder, writer_folders, consumer_folder,
                  where):
    os.mkdir(folder)
    logs, commands = [], []
    for p, writer_folder in enumerate(writer_folders):
        log = os.path.join(share.root, f"{where}-{p}.log")
        logs.append((p, log))
        commands.append(host.contend(writer_folder, p, args.threads, args.seconds, log))
    consumed = os.path.join(share.root, f"{where}-consumed.log")
    commands.append(host.consume(consumer_folder, args.seconds + 2, consumed))
    codes = run_all(commands, args.seconds + 120)
    problems = [f"process {i} exited with {c}" for i, c in enumerate(codes) if c != 0]
    checks.expect(f"a consumer deletes task files while writers run ({where})",
                  problems or check_tasks(logs, folder, [consumed]))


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
    args = ap.parse_args()
    # A stop from outside (ctest's time-out) still unmounts and stops sshd.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    host = Host(args.probe, args.library, args.wine)
    checks = Checks()
    try:
        share = Share(args.clients)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    try:
        contention(host, share, args, checks)
        if args.faketime and not args.wine:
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
    finally:
        share.close()
    print(f"shared folders: {checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
