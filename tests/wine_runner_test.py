#!/usr/bin/env python3
"""The Wine runner (cmake/wine-run.sh) against a stand-in for wine: a start
that Wine's start.exe fails is made once more, and only such a start; what
the program prints, reads and exits with passes through unchanged; signals
reach the program, and the program goes with the runner.

  wine_runner_test.py RUNNER

The stand-in fails its first FAILS starts as start.exe does (its message on
standard output, exit 1), then runs the case's shell script as the program.
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RUNNER = None

FAKE_WINE = r"""#!/bin/sh
# Each start a line in the log; the first $FAILS fail as Wine's start.exe.
echo "$*" >> "$LOG"
if [ "$(wc -l < "$LOG")" -le "$FAILS" ]; then
  printf 'Application could not be started, or no application associated with '
  printf 'the specified file.\r\nShellExecuteEx failed: File not found.\r\n\r\n'
  exit 1
fi
shift
exec sh -c "$PROGRAM" sh "$@"
"""

WINE_MESSAGE = (b"Application could not be started, or no application associated with the "
                b"specified file.\r\nShellExecuteEx failed: File not found.\r\n\r\n")


class Runner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="taskdrop-wine-runner-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        wine = os.path.join(bin_dir, "wine")
        with open(wine, "w") as f:
            f.write(FAKE_WINE)
        os.chmod(wine, 0o755)
        # A prefix that is ready: the runner makes none.
        self.prefix = os.path.join(self.dir, "wineprefix")
        os.mkdir(self.prefix)
        open(os.path.join(self.prefix, ".ready"), "w").close()
        self.log = os.path.join(self.dir, "starts.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                        TASKDROP_WINEPREFIX=self.prefix, LOG=self.log)

    def command(self, *args):
        return [RUNNER, os.path.join(self.dir, "program.exe"), *args]

    def environment(self, program, fails):
        return dict(self.env, PROGRAM=program, FAILS=str(fails))

    def starts(self):
        with open(self.log) as f:
            return len(f.readlines())

    def test_results(self):
        rows = [  # name, the program, starts failed, input, exit, output, error, starts
            ("a failed start is made again", "echo out; echo err >&2; exit 3", 1, b"",
             3, b"out\n", b"err\n", 2),
            ("not a third time", "echo never", 2, b"", 1, WINE_MESSAGE, b"", 2),
            ("the program's own 1 is not retried", "echo no; exit 1", 0, b"",
             1, b"no\n", b"", 1),
            ("nor a program that prints Wine's words", "printf 'Application could not "
             "be started'; exit 1", 0, b"", 1, b"Application could not be started", b"", 1),
            ("nor Wine's whole message with another exit",
             "printf 'Application could not be started\\nShellExecuteEx failed'; exit 0", 0,
             b"", 0, b"Application could not be started\nShellExecuteEx failed", b"", 1),
            ("the exit status", "exit 64", 1, b"", 64, b"", b"", 2),
            ("bytes as they are", "printf 'A\\000B\\377\\r\\n'", 0, b"", 0, b"A\0B\xff\r\n",
             b"", 1),
            ("standard input", "cat", 1, b"in\0put\n", 0, b"in\0put\n", b"", 2),
            ("arguments", 'printf "%s|" "$@"', 0, b"", 0, b"a b|-c||", b"", 1),
        ]
        for name, program, fails, stdin, code, out, err, starts in rows:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                args = ["a b", "-c", ""] if name == "arguments" else []
                r = subprocess.run(self.command(*args), input=stdin, capture_output=True,
                                   env=self.environment(program, fails), timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, out, err))
                self.assertEqual(self.starts(), starts)
        # Each retry noted in the prefix.
        with open(os.path.join(self.prefix, "start-retries.log")) as f:
            self.assertEqual(len(f.readlines()), 4)

    def started(self, program, fails=0):
        p = subprocess.Popen(self.command(), stdout=subprocess.PIPE,
                             env=self.environment(program, fails))
        self.addCleanup(self.end, p)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        return p

    @staticmethod
    def end(p):
        # A case that failed leaves no runner (nor, through it, a program).
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()

    def test_a_signal_reaches_the_program(self):
        p = self.started("trap 'echo term; exit 0' TERM; echo ready; "
                         "while :; do sleep 0.05; done", fails=1)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), 0)
        self.assertEqual(p.stdout.read(), b"term\n")

    def test_the_runner_ends_by_the_program_s_signal(self):
        p = self.started("echo ready; exec sleep 30")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), -signal.SIGTERM)

    def test_a_terminal_s_ctrl_c_reaches_the_program_once(self):
        # The runner on a terminal of its own, in its foreground process group
        # with the program: the kernel interrupts both, and the runner passes
        # on only what a process sent it.
        program = ("n=0; trap 'n=$((n+1))' INT; echo ready; "
                   "while [ $n -eq 0 ]; do sleep 0.05; done; sleep 0.5; echo interrupts $n")
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.execve(RUNNER, self.command(), self.environment(program, 0))
            finally:
                os._exit(127)
        seen = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and b"interrupts" not in seen:
            if b"ready" in seen and b"\x03" not in seen:
                os.write(terminal, b"\x03")
                seen += b"\x03"
            if select.select([terminal], [], [], 0.1)[0]:
                try:
                    seen += os.read(terminal, 1024)
                except OSError:  # the terminal's other side closed
                    break
        if b"interrupts" not in seen:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        self.assertIn(b"interrupts 1", seen)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_the_program_goes_with_the_runner(self):
        pid_file = os.path.join(self.dir, "pid")
        p = self.started(f"echo $$ > {pid_file}; echo ready; exec sleep 30")
        with open(pid_file) as f:
            pid = int(f.read())
        p.kill()
        p.wait(30)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        self.fail("the program outlived the runner")


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main(argv=[sys.argv[0], "-v"])
