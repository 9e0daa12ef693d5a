#!/usr/bin/env python3
"""Runs WINE PROGRAM ARG... for wine-run.sh, and once more when Wine itself
could not start the program.

Wine starts each program through its start.exe, which now and then fails
to create the program's process under load: it then prints "Application
could not be started, or no application associated with the specified
file. ShellExecuteEx failed: ..." on standard output and exits 1, and the
program never ran. Such a start is made once more (and noted in the
prefix's start-retries.log); a program's own failure, whatever it prints,
is never repeated.

Standard output passes through here so that Wine's message can be told
from the program's: it is held back only while what was printed is the
beginning of that message, and handed on whole as soon as it is not.
Standard input and standard error go to the program directly. A signal
sent here by a process goes on to Wine's process (one from the terminal
reached the whole process group already); Wine's process is killed if
this one is; and this one ends as Wine's did, by the same signal or with
its exit status.

  wine-start.py PREFIX WINE PROGRAM ARG...
"""
import ctypes
import os
import select
import signal
import sys
import time

MESSAGE = b"Application could not be started"
FAILED = b"ShellExecuteEx failed"
FORWARDED = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
             signal.SIGUSR2}
SI_KERNEL = 0x80  # si_code of a signal the kernel sent, as a terminal's to its group
PR_SET_PDEATHSIG = 1


def start(command):
    """Wine's process, its standard output into a pipe: (pid, the read end)."""
    out, into = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            # Killed when this process goes, however it goes; the signals as a
            # program starts with them (Python ignores SIGPIPE).
            ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:
                os._exit(127)
            for s in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(s, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.dup2(into, 1)
            os.close(into)
            os.close(out)
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    os.close(into)
    return pid, out


class Output:
    """The standard output of one start, handed on to this process's."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.held = b""  # what may yet be Wine's message
        self.passing = False
        self.writable = True

    def take(self, data):
        if not self.passing:
            self.held += data
            if MESSAGE.startswith(self.held) or self.held.startswith(MESSAGE):
                return
            self.passing, data, self.held = True, self.held, b""
        self.write(data)

    def write(self, data):
        while data and self.writable:
            try:
                data = data[os.write(1, data):]
            except BlockingIOError:  # another process made it non-blocking
                select.select([], [1], [])
            except OSError:
                # No one reads it: the program's own writes fail from now on.
                self.writable = False
                self.close()

    def read(self, wait):
        """Takes what the pipe holds (waiting up to `wait` seconds for it)."""
        while self.pipe is not None and select.select([self.pipe], [], [], wait)[0]:
            data = os.read(self.pipe, 65536)
            if not data:
                self.close()
                return
            self.take(data)
            if wait:
                return

    def close(self):
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None

    def start_failed(self):
        return not self.passing and self.held.startswith(MESSAGE) and FAILED in self.held


def run(command):
    """One start: Wine's wait status, and its output."""
    pid, pipe = start(command)
    output = Output(pipe)
    while True:
        if output.pipe is not None:
            output.read(wait=0.01)
        else:
            time.sleep(0.01)
        while (info := signal.sigtimedwait(FORWARDED, 0)) is not None:
            if info.si_code != SI_KERNEL:
                try:
                    os.kill(pid, info.si_signo)
                except ProcessLookupError:
                    pass
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    # Wine's process waited for the program: all it wrote is in the pipe
    # now, though Wine's services may hold the pipe open for long after.
    output.read(wait=0)
    output.close()
    return status, output


def main():
    prefix, command = sys.argv[1], sys.argv[2:]
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            # A pipe would take the closed descriptor's number: as it was.
            os.execvp(command[0], command)
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
    status, output = run(command)
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1 and output.start_failed():
        try:
            with open(os.path.join(prefix, "start-retries.log"), "a") as log:
                log.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {command[1:]}: "
                          f"{output.held.decode('utf-8', 'replace')!r}\n")
        except OSError:
            pass
        status, output = run(command)
    output.write(output.held)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig != signal.SIGKILL:
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [sig])
        os.kill(os.getpid(), sig)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + sig


if __name__ == "__main__":
    sys.exit(main())
