"""What the Python suites share to run their checks: Skip, raised when a
check cannot run on this machine, Checks, which counts and prints the
passed, failed and skipped ones, and run_all, which runs commands at once
within a time limit."""
import subprocess
import sys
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
