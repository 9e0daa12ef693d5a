#!/usr/bin/env python3
"""A host that hands over one task through the taskdrop module.

usage: host.py LIBRARY FOLDER      (LIBRARY: a path, or "" for the system's search)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from taskdrop import Result, TaskDrop  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    lib = TaskDrop(sys.argv[1] or None)
    result = lib.save_file(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                           -2147483648, sys.argv[2], "note")
    print("SaveFile returned", result.name)
    sys.exit(0 if result is Result.WRITTEN else 1)


if __name__ == "__main__":
    main()
