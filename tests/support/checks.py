"""What the Python suites share to run their checks: Skip, raised when a
check cannot run on this machine, Checks, which counts and prints the
passed, failed and skipped ones, run_all, which runs commands at once
within a time limit, and run_case, which runs one case of a suite."""
import shutil
import signal
import subprocess
import sys
import tempfile
import time


class Skip(Exception):
    pass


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


def run_case(case, prefix):
    """Runs case(checks, root) with a temporary folder of its own, removed
    afterwards (also when the test is ended by SIGTERM); the exit code: 0
    when every check passed, 1 when one failed, 77 when it cannot run here."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = Checks()
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        case(checks, root)
    except Skip as why:
        print(f"SKIPPED: {why}")
        return 77
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0 if checks.failed == 0 and checks.passed > 0 else 1
