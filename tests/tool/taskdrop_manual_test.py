#!/usr/bin/env python3
"""The man page against the built command: every option that
`taskdrop COMMAND --help` lists (the command line's own definitions) has an
entry of its own (a .TP item) in that command's section of taskdrop.1.in,
every option an entry names is one the command takes, and every command
has its section; `taskdrop --help` lists the commands.

  taskdrop_manual_test.py --tool PATH --manual taskdrop.1.in
                          [--wine RUNNER | --emulator COMMAND]

Exits 0 when the page and the command agree, 1 with each difference.
"""
import argparse
import re
import shlex
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def run(args, *command):
    cmd = [args.tool, *command]
    if args.wine:
        cmd = [args.wine, *cmd]
    elif args.emulator:
        cmd = [*shlex.split(args.emulator), *cmd]
    p = subprocess.run(cmd, capture_output=True, timeout=120)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(command)}: exit {p.returncode}: {p.stderr!r}")
    return p.stdout.decode().replace("\r\n", "\n")


def help_section(text, title):
    """The lines of one section of CLI11's help ("Options:", "Subcommands:")."""
    lines, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line.strip() == title
        elif inside:
            lines.append(line)
    return lines


def help_options(text):
    """Each option of a --help, as the set of its names (-q and --quiet)."""
    options = []
    for line in help_section(text, "Options:"):
        m = re.match(r"  (-\S+)", line)
        if m:
            names = set(m.group(1).split(","))
            if names != {"-h", "--help"}:
                options.append(names)
    return options


def help_commands(text):
    return [line.split()[0] for line in help_section(text, "Subcommands:")
            if re.match(r"  \w", line)]


def plain(line):
    """A line of the page's source with its escapes undone: \\- a hyphen,
    font changes and quotes gone."""
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\e", "\\")
    return line.replace('"', " ")


def manual_sections(source):
    """The options of each .SS section's entries: {command: [set of names
    of each entry]}, the entries being the line after each .TP."""
    sections, current, after_tp = {}, None, False
    for line in source.splitlines():
        if line.startswith(".SH"):
            current = None
        elif line.startswith(".SS "):
            current = line[4:].strip()
            sections[current] = []
        elif current and line.startswith(".TP"):
            after_tp = True
            continue
        elif current and after_tp:
            sections[current].append(set(OPTION.findall(plain(line))))
        after_tp = False
    return sections


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--manual", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--emulator")
    args = ap.parse_args()
    with open(args.manual, encoding="utf-8") as f:
        sections = manual_sections(f.read())
    problems = []
    commands = help_commands(run(args, "--help"))
    if not commands:
        problems.append("taskdrop --help lists no commands")
    for command in commands:
        if command not in sections:
            problems.append(f"{command}: no section (.SS {command}) in the man page")
            continue
        known = help_options(run(args, command, "--help"))
        entries = sections[command]
        documented = set().union(*entries) if entries else set()
        for names in known:
            for name in sorted(names):
                if name not in documented:
                    problems.append(f"{command} {name}: no entry in the man page")
        takes = set().union(*known) if known else set()
        for name in sorted(documented - takes):
            problems.append(f"{command} {name}: an entry in the man page, but the command "
                            "does not take it")
        print(f"{command}: {len(known)} options, {len(entries)} entries")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
