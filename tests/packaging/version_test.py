#!/usr/bin/env python3
"""The version is written once, in VERSION, and no tracked file says another.

  version_test.py SOURCE-DIR VERSION

VERSION is the one the build read (CMake's PROJECT_VERSION); it must be the
one in SOURCE-DIR/VERSION. Then, over the files git tracks:

- every mention of a release of taskdrop (a package's or the shared
  object's file name, "taskdrop X.Y.Z", a manifest's version field) names
  that version;
- the version itself is written only in VERSION and where people read it
  (README.md, CHANGELOG.md) or where it names the release that something
  first appeared in (cmake/debian/symbols): the build, the scripts, the
  manifests and the man pages receive it;
- the newest release in CHANGELOG.md is that version, and no "Unreleased"
  section stands above it: what VERSION builds ships every change listed,
  so each is in its entry.

The patterns are checked first on a table of lines. Exits 0 when every
check passed, 1 when one failed, 77 (skipped) when SOURCE-DIR is not a git
checkout.
"""
import os
import re
import subprocess
import sys

SKIPPED = 77
NUMBER = r"\d+\.\d+\.\d+"
# A release named: the zips, wheels, npm and NuGet packages, Debian's
# packages, the shared object's file, the man pages' "taskdrop X.Y.Z"; and a
# version field or statement (CMake's project(), the manifests, Python's
# __version__, prose such as "Version X.Y.Z").
MENTIONS = [
    re.compile(r"(?i)\b(?:lib)?taskdrop(?:1|-dev)?(?:\.so)?[-_. ](" + NUMBER + r")(?![\d.]*\d)"),
    re.compile(r"(?i)version_*[\"'>]?\s*[:=]?\s*[\"']?(" + NUMBER + r")(?![\d.]*\d)"),
]
# Where the version may be written itself.
WRITTEN_IN = {"VERSION", "README.md", "CHANGELOG.md", "cmake/debian/symbols"}
RELEASE = re.compile(r"^## (" + NUMBER + r") - \d{4}-\d\d-\d\d$", re.M)
SECTION = re.compile(r"^## (.*)$", re.M)


def mentions(line):
    """The versions that a line names as taskdrop's."""
    return [m.group(1) for pattern in MENTIONS for m in pattern.finditer(line)]


def literal(version):
    """The version as a whole number, not part of a longer one."""
    return re.compile(r"(?<!\d)(?<!\d\.)" + re.escape(version) + r"(?!\.?\d)")


def pattern_cases():
    """Lines and what they must be found to name."""
    cases = [
        ("taskdrop-1.2.3-win64.zip", ["1.2.3"]),
        ("libtaskdrop1_1.2.3_amd64.deb, libtaskdrop-dev_1.2.3_i386.deb", ["1.2.3", "1.2.3"]),
        ("taskdrop_1.2.3_arm64.deb", ["1.2.3"]),
        ("pip install taskdrop-1.2.3-py3-none-win32.whl", ["1.2.3"]),
        ('info = "taskdrop-1.2.3.dist-info/"', ["1.2.3"]),
        ("npm install ./taskdrop-1.2.3.tgz", ["1.2.3"]),
        ("Taskdrop.1.2.3.nupkg", ["1.2.3"]),
        ("build/linux/bin/libtaskdrop.so.1.2.3", ["1.2.3"]),
        ('.TH TASKDROP 1 "2026-12-24" "taskdrop 1.2.3" "User Commands"', ["1.2.3"]),
        ("project(taskdrop VERSION 1.2.3 LANGUAGES C CXX)", ["1.2.3"]),
        ('version = "1.2.3"', ["1.2.3"]),
        ('  "version": "1.2.3",', ["1.2.3"]),
        ("    <version>1.2.3</version>", ["1.2.3"]),
        ('__version__ = "1.2.3"', ["1.2.3"]),
        ("languages. Version 1.2.3 ships as", ["1.2.3"]),
        ("(FileVersion and ProductVersion 1.2.3)", ["1.2.3"]),
        # Other things' versions, and the version of something else.
        ("cmake_minimum_required(VERSION 3.25)", []),
        ('<?xml version="1.0" encoding="utf-8"?>', []),
        ("find_package(taskdrop 1.0 REQUIRED)   # any 1.x", []),
        ("libtaskdrop.so.1 libtaskdrop1 #MINVER#", []),
        (" SaveFile@Base 1.2.3", []),
        ("GLIBC_2.33, GLIBCXX_3.4.29", []),
        ('  "dependencies": { "koffi": "^3.3.6" }', []),
        ("## 1.2.3 - 2026-12-24", []),
    ]
    problems = []
    for line, want in cases:
        found = mentions(line)
        if found != want:
            problems.append(f"{line!r}: found {found}, expected {want}")
    for text, want in [("libtaskdrop.so.1.2.3", True), ("1.2.3", True), ("11.2.3", False),
                       ("1.2.34", False), ("1.2.3.4", False), ("0.1.2.3", False)]:
        if bool(literal("1.2.3").search(text)) != want:
            problems.append(f"the version 1.2.3 {'not ' if want else ''}found in {text!r}")
    return problems


def tracked_texts(root):
    listing = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True)
    if listing.returncode != 0:
        return None
    for path in sorted(filter(None, listing.stdout.decode().split("\0"))):
        try:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                yield path, f.read()
        except (UnicodeDecodeError, FileNotFoundError, IsADirectoryError):
            continue  # binary, or deleted and not yet committed


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, version = sys.argv[1:]
    problems = pattern_cases()
    if problems:
        print("FAILED: the patterns read lines wrongly:")
        for p in problems:
            print("   ", p)
        return 1
    with open(os.path.join(root, "VERSION")) as f:
        written = f.read()
    if written != version + "\n":
        print(f"FAILED: VERSION holds {written!r}, the build read {version}")
        return 1
    if subprocess.run(["git", "-C", root, "rev-parse"], capture_output=True).returncode != 0:
        print(f"skipped: {root} is not a git checkout")
        return SKIPPED
    same = literal(version)
    # This file's table names versions on purpose.
    itself = os.path.relpath(os.path.realpath(__file__), os.path.realpath(root))
    checked = 0
    for path, text in tracked_texts(root):
        if path == itself:
            continue
        checked += 1
        for n, line in enumerate(text.splitlines(), 1):
            for other in mentions(line):
                if other != version:
                    problems.append(f"{path}:{n}: names {other}, not {version}: {line.strip()}")
            if path not in WRITTEN_IN and same.search(line):
                problems.append(f"{path}:{n}: writes the version itself (let it receive it "
                                f"from VERSION): {line.strip()}")
        if path == "CHANGELOG.md":
            releases = RELEASE.findall(text)
            if not releases or releases[0] != version:
                problems.append(f"CHANGELOG.md: the newest release is "
                                f"{releases[0] if releases else 'none'}, not {version}")
            sections = SECTION.findall(text)
            if sections and not RELEASE.match("## " + sections[0]):
                problems.append(f"CHANGELOG.md: '{sections[0]}' stands above {version}, "
                                f"which VERSION builds: its changes ship in {version}")
    if checked == 0:
        problems.append("git tracks no file here")
    for p in problems:
        print("FAILED:", p)
    if problems:
        return 1
    print(f"passed: {checked} tracked files agree with VERSION {version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
