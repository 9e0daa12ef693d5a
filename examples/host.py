#!/usr/bin/env python3
"""A host that hands over one task through the taskdrop package
(pip install taskdrop-<version>-py3-none-<platform>.whl).

usage: host.py LIBRARY FOLDER      (LIBRARY: a path, or "" for the package's own)
"""
import sys

import taskdrop


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    lib = taskdrop.TaskDrop(sys.argv[1] or None)
    result = lib.save_file(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                           -2147483648, sys.argv[2], "note")
    print("SaveFile returned", result.name)
    sys.exit(0 if result is taskdrop.Result.WRITTEN else 1)


if __name__ == "__main__":
    main()
