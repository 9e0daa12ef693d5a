#!/usr/bin/env python3
"""The taskdrop command: one table of usage errors, save's exits, the path
it prints and why it failed, --retry (against a stand-in library that
counts the calls), --version, and read on a table of files (valid, broken,
ambiguous, in several code pages, entries that are no regular files,
standard input, names and texts that need escaping).

taskdrop_tool_test.py --tool PATH --version VERSION [--scripted-library DIR]
             [--wine RUNNER | --emulator COMMAND] [--faketime LIBFAKETIME]
"""
import argparse
import json
import os
import re
import resource
import select
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
EXAMPLE = b"42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n"
EXAMPLE_FIELDS = ["42", "alpha", "beta", "1.5", "-0.000001", "1.015625", "0.0625",
                  "-2147483648", "note"]
TIMEOUT = 60  # no call may block: a FIFO or a frozen clock must not hang read or save


def re_escape(text):
    return re.escape(text)


def native(path):
    # Wine sees the Unix file system as drive Z:.
    return "Z:" + path.replace("/", "\\") if ARGS.wine else path


def run(*args, env=None, timeout=TIMEOUT):
    cmd = [ARGS.tool, *args]
    if ARGS.wine:
        cmd = [ARGS.wine, *cmd]
    elif ARGS.emulator:
        cmd = [*shlex.split(ARGS.emulator), *cmd]
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run(cmd, capture_output=True, env=full_env, timeout=timeout)
    # Wine may add carriage returns to what the program prints.
    return p.returncode, p.stdout.replace(b"\r\n", b"\n"), p.stderr.replace(b"\r\n", b"\n")


def faked(reading, frozen=True, monotonic_too=False):
    if not ARGS.faketime:
        raise unittest.SkipTest("faketime is not available for this build")
    env = {"LD_PRELOAD": ARGS.faketime, "TZ": "UTC",
           "FAKETIME": reading if frozen else "@" + reading}
    if monotonic_too:
        # Every clock stands still, the steady ones too (faketime's "x0").
        env["FAKETIME"] = "@" + reading + " x0"
    else:
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
    return env


def scripted_library(taken, calls_log):
    """The environment that has the command load the stand-in library, which
    gives 1 to the first `taken` calls and logs each call."""
    if not ARGS.scripted_library or ARGS.wine:
        raise unittest.SkipTest("the stand-in library is a Linux build's")
    env = {"TASKDROP_SCRIPT_TAKEN": str(taken), "TASKDROP_SCRIPT_CALLS": calls_log}
    path = "LD_LIBRARY_PATH=" + ARGS.scripted_library
    if ARGS.emulator:
        env["QEMU_SET_ENV"] = path  # the emulated program's, not qemu's
    else:
        env["LD_LIBRARY_PATH"] = ARGS.scripted_library
    return env


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="taskdrop-tool-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def files(self):
        return sorted(os.listdir(self.dir))

    def content(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def put(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read_json(self, *paths, extra=(), env=None):
        rc, out, err = run("read", "--json", *extra, *[native(p) for p in paths], env=env)
        lines = [json.loads(line) for line in out.decode("utf-8").splitlines()]
        self.assertEqual(len(lines), len(paths), out)
        return rc, lines


class Save(Folder):
    def save(self, *fields, options=(), env=None, folder=None):
        return run("save", *options, native(folder or self.dir), *fields, env=env)

    def test_writes_the_example_prints_its_path_and_exits_0(self):
        rc, out, err = self.save(*EXAMPLE_FIELDS)
        self.assertEqual((rc, err), (0, b""))
        [name] = self.files()
        self.assertRegex(name, r"^task_\d{14}\.dat$")
        self.assertEqual(self.content(name), EXAMPLE)
        self.assertEqual(out.decode(), native(os.path.join(self.dir, name)) + "\n")
        for quiet in ("--quiet", "-q"):
            rc, out, err = self.save(*EXAMPLE_FIELDS, options=[quiet])
            self.assertEqual((rc, out, err), (0, b"", b""))

    def test_prints_the_path_of_a_file_that_a_consumer_took_at_once(self):
        # The name comes from the clock around the call and the names made
        # meanwhile, not from the folder: watch claims each file as soon as
        # its writer closed it.
        claimed = os.path.join(self.dir, "claimed")
        inbox = os.path.join(self.dir, "in")
        os.mkdir(inbox)
        cmd = [ARGS.tool, "watch", "--json", "--claim", native(claimed), native(inbox)]
        if ARGS.wine:
            cmd = [ARGS.wine, *cmd]
        elif ARGS.emulator:
            cmd = [*shlex.split(ARGS.emulator), *cmd]
        # Unbuffered, so that select sees every line not yet read.
        watch = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 bufsize=0)

        def taken_leaf():
            ready, _, _ = select.select([watch.stdout], [], [], TIMEOUT)
            line = watch.stdout.readline() if ready else b""
            self.assertTrue(line, "watch printed nothing")
            return os.path.basename(json.loads(line)["file"].replace("\\", "/"))
        try:
            # Once watch has taken a first task, it is running (and under
            # Wine so is the server that it started, which the first save
            # would otherwise start with save's output still open).
            self.put(os.path.join("in", "task_00000000000001.dat"), EXAMPLE)
            self.assertEqual(taken_leaf(), "task_00000000000001.dat")
            printed = []
            for i in range(10):
                rc, out, err = self.save(str(i), *EXAMPLE_FIELDS[1:], folder=inbox)
                self.assertEqual(rc, 0, err)
                printed.append(os.path.basename(out.decode().strip().replace("\\", "/")))
                # Windows tells of no creation at once: a call slowed down
                # (Wine on a loaded machine) leaves the name open, and save
                # says so rather than guess.
                if not printed[-1]:
                    self.assertTrue(ARGS.wine, err)
                    self.assertIn(b"its name cannot be told", err)
            taken = [taken_leaf() for _ in printed]
        finally:
            watch.kill()
            watch.communicate()
        self.assertEqual([p or t for p, t in zip(printed, taken)], taken)

    def test_a_failed_call_says_why(self):
        a_file = self.put("a-file", b"")
        rows = [  # folder, why
            (os.path.join(self.dir, "none"), "no such folder"),
            (a_file, "not a folder"),
            (os.path.join(self.dir, "n" * 250), "the task file's name would be longer "
                                                "than 259 characters"),
        ]
        for folder, why in rows:
            with self.subTest(why=why):
                rc, out, err = self.save(*EXAMPLE_FIELDS, folder=folder)
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err.decode(), "taskdrop save: the task file could not "
                                 "be written in %s: %s\n" % (native(folder), why))

    def test_a_folder_it_may_not_write_in_is_named_so(self):
        if ARGS.wine or ARGS.emulator:
            self.skipTest("the permission is checked as the Linux user it runs as")
        folder = os.path.join(self.dir, "locked")
        os.mkdir(folder, 0o555)
        os.chmod(self.dir, 0o755)
        # As root every folder is writable: as nobody, this one is not.
        user = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
        p = subprocess.run([ARGS.tool, "save", folder, *EXAMPLE_FIELDS],
                           capture_output=True, preexec_fn=user, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stderr.decode(), "taskdrop save: the task file could not be "
                         "written in %s: permission denied\n" % folder)

    def test_numbers_in_their_usual_spellings(self):
        rows = [  # FIELD1, FIELD4..FIELD7, FIELD8 -> the numbers in the line
            (["-1", "nan", "inf", "-inf", "1e20", "0"], b"-1;t;u;NAN;INF;-INF;1E020;0;v"),
            (["0", "NaN", "Infinity", "-INFINITY", "-0", "-7"],
             b"0;t;u;NAN;INF;-INF;0.000;-7;v"),
            (["2147483647", "-1.5", "1E18", "2.5e-6", "-1e-300", "-2147483648"],
             b"2147483647;t;u;-1.50000;1E18;0.00000;0.000;-2147483648;v"),
        ]
        for numbers, line in rows:
            with self.subTest(numbers=numbers):
                for name in self.files():
                    os.remove(os.path.join(self.dir, name))
                f1, f4, f5, f6, f7, f8 = numbers
                rc, _, err = self.save(f1, "t", "u", f4, f5, f6, f7, f8, "v")
                self.assertEqual(rc, 0, err)
                [name] = self.files()
                self.assertEqual(self.content(name), line + b"\r\n")

    def test_texts_are_the_argument_bytes(self):
        # Texts that look like options are fields too.
        last = "caf\u00e9 ;%s%%" if not ARGS.wine else "-%s;"
        for f2, f3 in [("a;b", "-x"), ("--", "--retry"), ("-h", "")]:
            with self.subTest(texts=(f2, f3)):
                for name in self.files():
                    os.remove(os.path.join(self.dir, name))
                rc, _, err = self.save("1", f2, f3, "0", "0", "0", "0", "2", last)
                self.assertEqual(rc, 0, err)
                [name] = self.files()
                expected = "1;%s;%s;0.00000;0.00000;0.00000;0.000;2;%s\r\n" % (f2, f3, last)
                self.assertEqual(self.content(name), expected.encode("utf-8"))

    def test_retry_n_makes_n_plus_1_calls_while_the_names_stay_taken(self):
        rows = [  # --retry, calls that give 1, calls expected, exit
            (0, 0, 1, 0), (0, 1, 1, 1), (3, 3, 4, 0), (3, 4, 4, 1), (3, 10, 4, 1),
            (1, 1, 2, 0),
        ]
        for retry, taken, calls, code in rows:
            with self.subTest(retry=retry, taken=taken):
                log = os.path.join(self.dir, "calls-%d-%d" % (retry, taken))
                rc, _, err = self.save(*EXAMPLE_FIELDS, options=["--retry", str(retry)],
                                       env=scripted_library(taken, log))
                self.assertEqual(rc, code, err)
                with open(log) as f:
                    self.assertEqual(len(f.read().splitlines()), calls)

    def test_quiet_says_nothing_unless_the_call_failed(self):
        # A slow call whose file is gone (the stand-in writes none): its name
        # cannot be told, which is said without --quiet only.
        log = os.path.join(self.dir, "calls")
        env = dict(scripted_library(0, log), TASKDROP_SCRIPT_SLEEP_MS="50")
        rc, out, err = self.save(*EXAMPLE_FIELDS, env=env)
        self.assertEqual((rc, out), (0, b""))
        self.assertIn(b"its name cannot be told", err)
        for quiet in ("--quiet", "-q"):
            with self.subTest(quiet=quiet):
                rc, out, err = self.save(*EXAMPLE_FIELDS, options=[quiet], env=env)
                self.assertEqual((rc, out, err), (0, b"", b""))
        # A failed call is said all the same.
        rc, out, err = self.save(*EXAMPLE_FIELDS, options=["-q"],
                                 env=scripted_library(1, log))
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"is taken", err)

    def test_missing_folder_exits_2_with_one_line(self):
        rc, _, err = self.save(*EXAMPLE_FIELDS, folder=os.path.join(self.dir, "none"))
        self.assertEqual(rc, 2)
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertEqual(self.files(), [])

    def test_usage_errors_exit_64_naming_the_argument_and_write_nothing(self):
        good = list(EXAMPLE_FIELDS)

        def fields(index, value):
            f = list(good)
            f[index - 1] = value
            return f

        rows = [
            (fields(1, "abc"), "FIELD1"), (fields(1, "2147483648"), "FIELD1"),
            (fields(1, "-2147483649"), "FIELD1"), (fields(1, "1.5"), "FIELD1"),
            (fields(1, ""), "FIELD1"), (fields(1, "+-1"), "FIELD1"),
            (fields(1, "1 "), "FIELD1"), (fields(8, "-2147483649"), "FIELD8"),
            (fields(8, "0x10"), "FIELD8"), (fields(8, "7e0"), "FIELD8"),
            (fields(4, "1.5x"), "FIELD4"), (fields(5, ""), "FIELD5"),
            (fields(6, "1e400"), "FIELD6"), (fields(7, "1,5"), "FIELD7"),
            (fields(7, "abc"), "FIELD7"), (fields(4, "0x1p3"), "FIELD4"),
            (good[:8], "FIELD9"), (good[:1], "FIELD2"),
            (good + ["extra"], "extra"),
        ]
        for row, name in rows:
            with self.subTest(fields=row):
                rc, _, err = self.save(*row)
                self.assertEqual(rc, 64, err)
                self.assertIn(name.encode(), err)
                self.assertEqual(self.files(), [])
        for options, name in [(["--retry", "-1"], "--retry"), (["--retry", "x"], "--retry"),
                              (["--retry"], "--retry"), (["--frobnicate"], "--frobnicate")]:
            with self.subTest(options=options):
                rc, _, err = self.save(*good, options=options)
                self.assertEqual(rc, 64, err)
                self.assertIn(name.encode(), err)
                self.assertEqual(self.files(), [])
        rc, _, err = run()
        self.assertEqual(rc, 64)
        self.assertIn(b"subcommand", err)
        rc, _, err = run("save")
        self.assertEqual(rc, 64)
        self.assertIn(b"FOLDER", err)

    def test_a_frozen_clock_gives_1_and_retrying_does_not_hang(self):
        env = faked("2025-06-01 12:00:00")
        self.assertEqual(self.save(*EXAMPLE_FIELDS, env=env)[0], 0)
        self.assertEqual(self.files(), ["task_00581169600000.dat"])
        rc, _, err = self.save(*EXAMPLE_FIELDS, env=env)
        self.assertEqual(rc, 1)
        self.assertEqual(err.count(b"\n"), 1, err)
        # The clock never shows another millisecond: each retry gives up
        # after a second, timed by a clock that moves even when faketime
        # stops the steady clocks too.
        for env in (env, faked("2025-06-01 12:00:00", monotonic_too=True)):
            with self.subTest(env=env["FAKETIME"]):
                start = time.monotonic()
                rc, _, err = self.save(*EXAMPLE_FIELDS, options=["--retry", "2"],
                                       env=env)
                self.assertEqual(rc, 1, err)
                self.assertIn(b"the clock did not move for a second", err)
                self.assertLess(time.monotonic() - start, 20)
                self.assertEqual(self.files(), ["task_00581169600000.dat"])

    def test_retry_waits_for_a_free_millisecond(self):
        # A running clock from 12:00:00.000 with the first 3 s of names taken.
        env = faked("2025-06-01 12:00:00", frozen=False)
        start = 581169600000
        taken = 3000
        for count in range(start, start + taken):
            self.put("task_%014d.dat" % count, b"")
        rc, _, err = self.save(*EXAMPLE_FIELDS, env=env)
        self.assertEqual(rc, 1, err)
        rc, _, err = self.save(*EXAMPLE_FIELDS, options=["--retry", "100000"], env=env)
        self.assertEqual(rc, 0, err)
        fresh = [n for n in self.files() if int(n[5:19]) >= start + taken]
        self.assertEqual(len(fresh), 1)
        self.assertEqual(self.content(fresh[0]), EXAMPLE)
        # Retrying fewer times than names are taken still ends with 1.
        rc, _, err = self.save(*EXAMPLE_FIELDS, options=["--retry=3"],
                               env=dict(env, FAKETIME="2025-06-01 12:00:01"))
        self.assertEqual(rc, 1, err)


class Usage(Folder):
    def test_every_usage_error_exits_64_with_a_message_naming_the_argument(self):
        d, fields = native(self.dir), EXAMPLE_FIELDS
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        a_file = native(self.put("a-file", b""))
        missing = native(os.path.join(self.dir, "missing"))
        o = native(other)
        aside = native(os.path.join(self.dir, "abandoned"))  # as watch joins it
        rows = [  # arguments, the message
            ([], "taskdrop: a subcommand is required: save, read, watch, status or version"),
            (["frob"], "taskdrop: unknown subcommand 'frob' (save, read, watch, status or version)"),
            (["--frob"], "taskdrop: unknown option '--frob'"),
            (["save"], "taskdrop save: FOLDER is required"),
            (["save", d, "1"], "taskdrop save: FIELD2 is required"),
            (["save", "", *fields], "taskdrop save: FOLDER is empty (an unset variable?)"),
            (["save", d, *fields, "extra"],
             "taskdrop save: unexpected argument 'extra' after FIELD9"),
            (["save", d, "--retry", "3", *fields],
             "taskdrop save: unexpected argument '-2147483648' after FIELD9 (options go "
             "before FOLDER: every argument after it is a field)"),
            (["save", d, "abc", *fields[1:]],
             "taskdrop save: FIELD1 'abc' is not a 32-bit integer"),
            (["save", "--retry"], "taskdrop save: --retry needs a value"),
            (["save", "--retry", "-1", d, *fields],
             "taskdrop save: --retry must be at least 0, not '-1'"),
            (["save", "--retry=x", d, *fields],
             "taskdrop save: --retry must be a whole number from 0 to 2147483647, not 'x'"),
            (["save", "--frobnicate", d, *fields],
             "taskdrop save: unknown option '--frobnicate'"),
            (["read"], "taskdrop read: FILE is required"),
            (["read", "--bogus", "x"], "taskdrop read: unknown option '--bogus'"),
            (["read", "--max-size", "10x", "x"],
             "taskdrop read: --max-size must be a number of bytes, or of KiB, MiB or GiB "
             "with k, M or G after it (64M), not '10x'"),
            (["read", "--code-page", "latin-1", "x"],
             "taskdrop read: --code-page 'latin-1' is not a code page this machine "
             "decodes (utf-8, or a Windows code page number such as 1252, 1251 or 932)"),
            (["watch"], "taskdrop watch: FOLDER is required (or folder = lines in the "
                        "--config file)"),
            (["watch", missing], "taskdrop watch: FOLDER '%s' does not exist" % missing),
            (["watch", a_file], "taskdrop watch: FOLDER '%s' is not a folder" % a_file),
            (["watch", "--interval", "0", d],
             "taskdrop watch: --interval must be at least 1 ms, not '0'"),
            (["watch", "--interval", "1.5", d],
             "taskdrop watch: --interval must be a whole number from 1 ms to 86400000 ms, "
             "not '1.5'"),
            (["watch", "--settle", "-1", d],
             "taskdrop watch: --settle must be at least 0 ms, not '-1'"),
            (["watch", "--settle", "86400001", d],
             "taskdrop watch: --settle must be at most 86400000 ms, not '86400001'"),
            (["watch", "--abandon", "abc", d],
             "taskdrop watch: --abandon must be a number of seconds from 0 to 2592000, "
             "not 'abc'"),
            (["watch", "--abandon", "-1", d],
             "taskdrop watch: --abandon must be at least 0 s, not '-1'"),
            (["watch", "--max-size", "10x", d],
             "taskdrop watch: --max-size must be a number of bytes, or of KiB, MiB or GiB "
             "with k, M or G after it (64M), not '10x'"),
            (["watch", "--max-size", "0", d],
             "taskdrop watch: --max-size must be at least 1 byte, not '0'"),
            (["watch", "--code-page", "latin-1", d],
             "taskdrop watch: --code-page 'latin-1' is not a code page this machine "
             "decodes (utf-8, or a Windows code page number such as 1252, 1251 or 932)"),
            (["watch", "--code-page", "", d],
             "taskdrop watch: --code-page '' is not a code page this machine decodes "
             "(utf-8, or a Windows code page number such as 1252, 1251 or 932)"),
            (["watch", "--claim", "", d], "taskdrop watch: --claim is empty (an unset "
                                         "variable?)"),
            (["watch", "--claim"], "taskdrop watch: --claim needs a value"),
            (["watch", "--claim", o, "--delete", d],
             "taskdrop watch: --claim excludes --delete"),
            (["watch", "--claim", d, d], "taskdrop watch: --claim %s is the watched "
             "folder %s: tasks are moved out of the watched folders" % (d, d)),
            (["watch", "--claim", o, d, o], "taskdrop watch: --claim %s is the watched "
             "folder %s: tasks are moved out of the watched folders" % (o, o)),
            (["watch", "--claim", d, aside],
             "taskdrop watch: --claim %s would set tasks aside in %s, the watched folder "
             "%s" % (d, aside, aside)),
            (["watch", "--bogus", d], "taskdrop watch: unknown option '--bogus'"),
            (["watch", "--claim", o, "--exec", "true", "--reclaim-after", "2", d],
             "taskdrop watch: --reclaim-after must be at least four times --interval "
             "(4 s), not 2 s: an owner marks that it lives every --interval"),
            (["watch", "--claim", o, "--exec", "true", "--interval", "250",
              "--reclaim-after", "0.5", d],
             "taskdrop watch: --reclaim-after must be at least four times --interval "
             "(1 s), not 0.5 s: an owner marks that it lives every --interval"),
            (["status"], "taskdrop status: FOLDER is required"),
            (["status", missing], "taskdrop status: FOLDER '%s' does not exist" % missing),
            (["status", a_file], "taskdrop status: FOLDER '%s' is not a folder" % a_file),
            (["status", d, "--claim", missing],
             "taskdrop status: --claim '%s' does not exist" % missing),
            (["status", d, "--failed", a_file],
             "taskdrop status: --failed '%s' is not a folder" % a_file),
            (["status", d, "--abandon", "-1"],
             "taskdrop status: --abandon must be at least 0 s, not '-1'"),
            (["status", d, "--warn-age", "5m"],
             "taskdrop status: --warn-age must be a number of seconds from 0 to "
             "1000000000000, "
             "not '5m'"),
            (["status", d, "--reclaim-after", "0"],
             "taskdrop status: --reclaim-after must be more than 0 s, not '0'"),
            (["status", d, "--max-size", "10x"],
             "taskdrop status: --max-size must be a number of bytes, or of KiB, MiB or GiB "
             "with k, M or G after it (64M), not '10x'"),
            (["status", d, "--bogus"], "taskdrop status: unknown option '--bogus'"),
        ]
        os.mkdir(os.path.join(self.dir, "abandoned"))
        before = self.files()
        for args, message in rows:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (64, b""), err)
                self.assertEqual(err.decode(), message + "\n")
                self.assertEqual(self.files(), before)


    def test_help_names_values_in_words(self):
        # The parser's own type names and checks are not for people.
        raw = re.compile(r"TEXT|FLOAT|INT\b|UINT|:DIR|NONNEGATIVE|POSITIVE|=\d{7,}")
        for command in ("save", "read", "watch", "status"):
            with self.subTest(command=command):
                rc, out, err = run(command, "--help")
                self.assertEqual((rc, err), (0, b""))
                self.assertIsNone(raw.search(out.decode()), out.decode())

    def test_sizes_and_times_in_every_spelling_the_help_gives(self):
        d = native(self.dir)
        os.mkdir(os.path.join(self.dir, "files"))
        path = self.put("files/task_00000000000001.dat", EXAMPLE)
        commands = {"read": ["read", native(path)],
                    "watch": ["watch", "--once", "--quiet", native(os.path.dirname(path))],
                    "status": ["status", d]}
        rows = [  # the commands, an option
            (("read", "watch", "status"), ["--max-size", "64M"]),
            (("read", "watch", "status"), ["--max-size=1k"]),
            (("read", "watch", "status"), ["--max-size", "1G"]),
            (("watch", "status"), ["--abandon", "0.5"]),
            (("status",), ["--warn-age", "86400"]),
            (("watch", "status"), ["--abandon", "1e3"]),
            (("status",), ["--reclaim-after", "30"]),
        ]
        for names, option in rows:
            for name in names:
                with self.subTest(command=name, option=option):
                    cmd = commands[name]
                    rc, out, err = run(cmd[0], *option, *cmd[1:])
                    self.assertEqual((rc, err), (0, b""))
                    self.assertIn(b"0 waiting" if name == "status" else b"alpha", out)
        # The size is the bytes it stands for: a file 1 byte over 1k is refused.
        big = native(self.put("files/task_00000000000002.dat",
                              EXAMPLE[:-2] + b"x" * (1025 - len(EXAMPLE)) + b"\r\n"))
        rc, out, err = run("read", "--max-size", "1k", big)
        self.assertEqual(rc, 1)
        self.assertIn(b"larger than --max-size", err)

class WatchStart(Folder):
    def test_a_claim_folder_refused_is_left_as_it_was_and_no_start_line(self):
        if ARGS.wine or ARGS.emulator:
            self.skipTest("another file system of this machine, seen natively")
        other_fs = tempfile.mkdtemp(prefix="taskdrop-tool-", dir="/dev/shm") \
            if os.path.isdir("/dev/shm") else None
        if other_fs is None or os.stat(other_fs).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no second file system here")
        self.addCleanup(shutil.rmtree, other_fs, True)
        inbox = os.path.join(self.dir, "in")
        os.mkdir(inbox)
        taken = os.path.join(other_fs, "taken")
        os.mkdir(taken)
        rows = [  # --claim, what the error says, what must not be there after it
            (taken, "is on another file system", [os.path.join(taken, "abandoned"),
                                                  os.path.join(taken, "failed")]),
            (os.path.join(other_fs, "new"), "is on another file system",
             [os.path.join(other_fs, "new")]),
            (os.path.join(self.dir, "missing", "parent", "taken"), "taken",
             [os.path.join(self.dir, "missing")]),
        ]
        for claim, said, absent in rows:
            with self.subTest(claim=claim):
                rc, out, err = run("watch", "--once", "--claim", claim, inbox)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertIn(said.encode(), err)
                self.assertNotIn(b"watching", err)  # no start line before the failure
                self.assertEqual([p for p in absent if os.path.lexists(p)], [])
        # Once it has started, the start line comes first.
        rc, _, err = run("watch", "--once", "--claim", os.path.join(self.dir, "ok"), inbox)
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.startswith(b"taskdrop watch: watching "), err)


class Completion(Folder):
    """The shells' completion scripts that the command writes from its own
    options: bash's driven as bash drives it (COMP_WORDS, the function that
    `complete -p` names), zsh's with its completion functions stood in for."""

    def setUp(self):
        super().setUp()
        if ARGS.wine or ARGS.emulator:
            self.skipTest("the scripts are for the shells of the machine it runs on")
        os.mkdir(os.path.join(self.dir, "sub"))
        self.put("sum.txt", b"")

    def script(self, shell):
        rc, out, err = run("completion", shell)
        self.assertEqual((rc, err), (0, b""))
        return self.put("completion." + shell, out)

    def bash(self, *words):
        """What bash offers for the last of `words` (the command line so far)."""
        script = self.script("bash")
        line = " ".join(shlex.quote(w) for w in words)
        program = ('source "$1"; rule=$(complete -p taskdrop) || exit 3; '
                   'fn=${rule#*-F }; fn=${fn%% *}; '
                   'COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                   '"$fn"; printf "%%s\\n" "${COMPREPLY[@]}"' % line)
        p = subprocess.run(["bash", "--norc", "-c", program, "bash", script],
                           capture_output=True, timeout=TIMEOUT, cwd=self.dir)
        self.assertEqual((p.returncode, p.stderr), (0, b""), words)
        return sorted(w for w in p.stdout.decode().split("\n") if w)

    def test_bash_completes_commands_options_and_their_values(self):
        d = self.dir
        rows = [  # the words, what is offered
            (["taskdrop", "wa"], ["watch"]),
            (["taskdrop", "s"], ["save", "status"]),
            (["taskdrop", "--ver"], ["--version"]),
            (["taskdrop", "watch", "--cl"], ["--claim"]),
            (["taskdrop", "status", "--wa"], ["--warn-age"]),
            (["taskdrop", "save", "-"], ["--help", "--quiet", "--retry", "-h", "-q"]),
            (["taskdrop", "watch", "--claim", d + "/su"], [d + "/sub"]),
            (["taskdrop", "watch", "--claim", "=", d + "/su"], [d + "/sub"]),
            (["taskdrop", "watch", "--config", d + "/su"], [d + "/sub", d + "/sum.txt"]),
            (["taskdrop", "watch", "--interval", ""], []),
            (["taskdrop", "watch", "--json", d + "/su"], [d + "/sub"]),
            (["taskdrop", "read", d + "/su"], [d + "/sub", d + "/sum.txt"]),
            (["taskdrop", "read", "--max-size", "1k", d + "/s"], [d + "/sub", d + "/sum.txt"]),
            (["taskdrop", "save", "--retry", "3", d + "/su"], [d + "/sub"]),
            (["taskdrop", "save", d, d + "/su"], []),  # FIELD1: no file
        ]
        for words, offered in rows:
            with self.subTest(words=words):
                self.assertEqual(self.bash(*words), offered)

    def test_every_option_in_the_help_is_completed(self):
        for command in ("save", "read", "watch", "status"):
            with self.subTest(command=command):
                rc, out, _ = run(command, "--help")
                # The names at the start of each option's line of the help.
                shown = {name for line in out.decode().splitlines()
                         for names in re.findall(r"^\s+(-[-\w,]*)", line)
                         for name in names.split(",") if name}
                self.assertIn("--help", shown)
                self.assertEqual(sorted(shown - set(self.bash("taskdrop", command, "-"))),
                                 [])

    def test_zsh_offers_the_commands_and_each_commands_options(self):
        if not shutil.which("zsh"):
            self.skipTest("zsh is not installed")
        script = self.script("zsh")
        # Stand-ins that print what the script asks zsh to offer.
        stubs = ('compdef() { :; }; _files() { :; }; '
                 '_arguments() { printf "%s\\n" "$@"; }; '
                 '_describe() { printf "%s\\n" "${(@P)4}"; }; '
                 'compadd() { shift; printf "%s\\n" "$@"; }; ')

        def zsh(current, *words):
            program = stubs + "words=(%s); CURRENT=%d; source %s" % (
                " ".join(shlex.quote(w) for w in words), current, shlex.quote(script))
            p = subprocess.run(["zsh", "-f", "-c", program], capture_output=True,
                               timeout=TIMEOUT)
            self.assertEqual((p.returncode, p.stderr), (0, b""), words)
            return p.stdout.decode().splitlines()

        commands = [line.split(":")[0] for line in zsh(2, "taskdrop", "wa")]
        self.assertEqual(commands, ["save", "read", "watch", "status", "version"])
        self.assertIn("--version", zsh(2, "taskdrop", "--"))
        offered = zsh(3, "taskdrop", "watch", "--cl")
        self.assertIn("-s", offered)
        for start in ("--claim=[Move each task into DIR", "*--folder=[",
                      "--exec=[Run COMMAND", "--once[", "*:FOLDER:_files -/"):
            self.assertTrue(any(s.startswith(start) for s in offered), (start, offered))
        self.assertTrue(any(s.startswith("--warn-age=[") for s in
                            zsh(3, "taskdrop", "status", "--w")))


class Version(Folder):
    def check(self, out, library):
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 2, out)
        self.assertEqual(lines[0], "taskdrop " + ARGS.version)
        self.assertRegex(lines[1], r"^library %s \(.*%s\)$" % (
            re_escape(library[0]), re_escape(library[1])))

    def test_the_commands_version_and_the_loaded_librarys(self):
        library = (ARGS.version, "taskdrop.dll" if ARGS.wine
                   else "libtaskdrop.so." + ARGS.version)
        for args in (["--version"], ["version"]):
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, b""))
                self.check(out, library)

    def test_the_librarys_version_is_read_from_the_library_loaded(self):
        rc, out, err = run("--version", env=scripted_library(0, os.devnull))
        self.assertEqual((rc, err), (0, b""))
        self.check(out, (ARGS.scripted_version,
                         "libtaskdrop.so." + ARGS.scripted_version))


class Read(Folder):
    def test_the_example(self):
        path = self.put("task_00581169600000.dat", EXAMPLE)
        rc, [line] = self.read_json(path)
        self.assertEqual(rc, 0)
        self.assertEqual(list(line), ["file", "count", "fields"])
        self.assertEqual(line["file"], native(path))
        self.assertEqual(line["count"], 581169600000)
        self.assertEqual(line["fields"], {
            "Field1": 42, "Field2": "alpha", "Field3": "beta", "Field4": 1.5,
            "Field5": 0.0, "Field6": 1.01563, "Field7": 0.063, "Field8": -2147483648,
            "Field9": "note"})
        self.assertIsInstance(line["fields"]["Field4"], float)
        rc, out, _ = run("read", native(path))
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode().splitlines(), [
            native(path), "  count: 581169600000 (2025-06-01 12:00:00.000 local time)",
            "  Field1: 42", "  Field2: alpha",
            "  Field3: beta", "  Field4: 1.50000", "  Field5: 0.00000",
            "  Field6: 1.01563", "  Field7: 0.063", "  Field8: -2147483648",
            "  Field9: note"])

    def test_a_table_of_files(self):
        rows = [  # name, content, what the JSON says
            ("task_00000000000001.dat", b"1;a;b;NAN;INF;-INF;1E020;7;x\r\ny\r\n",
             {"count": 1, "fields": {"Field1": 1, "Field2": "a", "Field3": "b",
                                     "Field4": "NAN", "Field5": "INF", "Field6": "-INF",
                                     "Field7": 1e20, "Field8": 7, "Field9": "x\r\ny"}}),
            ("task_00000000000002.dat", b"", {"count": 2, "error": "empty"}),
            ("task_00000000000003.dat", EXAMPLE[:-2], {"count": 3, "error": "no line end"}),
            ("task_00000000000004.dat", EXAMPLE[:-1], {"count": 4, "error": "no line end"}),
            ("task_00000000000005.dat", b"1;a;b;1.5;0.00000;0.00000;0.000;0;z\r\n",
             {"count": 5, "error": "Field4 is not a real with 5 decimals"}),
            ("task_00000000000006.dat", b"1;a;b;0.00000;0.00000;0.00000;0.000;+1;z\r\n",
             {"count": 6, "error": "Field8 is not a 32-bit integer"}),
            ("other.dat", b"1;a;b\r\n", {"count": None, "error": "no Field4: the line ends"}),
            ("task_1.dat", EXAMPLE, {"count": None}),
        ]
        paths = [self.put(name, content) for name, content, _ in rows]
        rc, lines = self.read_json(*paths)
        self.assertEqual(rc, 1)
        for (name, _, want), path, got in zip(rows, paths, lines):
            with self.subTest(name=name):
                self.assertEqual(got["file"], native(path))
                for key, value in want.items():
                    self.assertEqual(got[key], value)
                self.assertEqual("fields" in got, "error" not in got)
        # Each valid file alone: exit 0.
        self.assertEqual(self.read_json(paths[0], paths[-1])[0], 0)

    def test_ambiguous_lists_the_splits(self):
        path = self.put("task_00000000000009.dat",
                        b"9;a;b;c;1.50000;0.00000;0.00000;0.000;0;z\r\n")
        rc, [line] = self.read_json(path)
        self.assertEqual(rc, 0)
        self.assertTrue(line["ambiguous"])
        self.assertEqual(line["total"], 2)
        self.assertNotIn("fields", line)
        self.assertEqual([(s["Field2"], s["Field3"]) for s in line["splits"]],
                         [("a", "b;c"), ("a;b", "c")])
        self.assertTrue(all(s["Field4"] == 1.5 and s["Field9"] == "z"
                            for s in line["splits"]))

    def skip_unless_decodable(self, cp):
        # The cross sysroots under qemu-user carry no iconv modules; natively
        # and under Wine every code page of the table must decode.
        rc, _, _ = run("read", "--code-page", cp, native(os.path.join(self.dir, "none")))
        if rc == 64 and ARGS.emulator:
            self.skipTest("the emulated system has no converter for code page " + cp)

    def test_code_pages(self):
        rows = [  # --code-page, the bytes of Field9, its text
            ("1251", b"\xcf\xf0\xe8\xe2\xe5\xf2 \xa8\xb8", "\u041f\u0440\u0438\u0432\u0435\u0442 \u0401\u0451"),
            ("932", b"\x82\xa0\x93\xfa\x96\x7b\xb1", "\u3042\u65e5\u672c\uff71"),
            ("1252", b"caf\xe9 \x80\xa9\xff", "caf\u00e9 \u20ac\u00a9\u00ff"),
            ("utf-8", "caf\u00e9 \u20ac \U0001f600".encode(), "caf\u00e9 \u20ac \U0001f600"),
            ("65001", b"a\xc3\xa9", "a\u00e9"),
        ]
        for cp, raw, text in rows:
            with self.subTest(cp=cp):
                self.skip_unless_decodable(cp)
                path = self.put("task_00000000000010.dat",
                                b"1;;;0.00000;0.00000;0.00000;0.000;0;" + raw + b"\r\n")
                rc, [line] = self.read_json(path, extra=["--code-page", cp])
                self.assertEqual(rc, 0, line)
                self.assertEqual(line["fields"]["Field9"], text)
        # Bytes that do not decode are an error for the file, never mangled.
        for cp, raw in [("utf-8", b"caf\xe9"), ("utf-8", b"\xed\xa0\x80"),
                        ("utf-8", b"\xc3"), ("932", b"\x82")]:
            with self.subTest(cp=cp, raw=raw):
                self.skip_unless_decodable(cp)
                path = self.put("task_00000000000011.dat",
                                b"1;" + raw + b";;0.00000;0.00000;0.00000;0.000;0;\r\n")
                rc, [line] = self.read_json(path, extra=["--code-page", cp])
                self.assertEqual(rc, 1)
                self.assertEqual(line["error"], "Field2 does not decode from code page " +
                                 ("UTF-8" if cp == "utf-8" else cp))
        for bad in ["12345678", "latin-1", ""]:
            with self.subTest(code_page=bad):
                rc, _, err = run("read", "--code-page", bad, native(path))
                self.assertEqual(rc, 64)
                self.assertIn(b"--code-page", err)

    def test_the_default_code_page(self):
        path = self.put("task_00000000000012.dat",
                        b"1;;;0.00000;0.00000;0.00000;0.000;0;\xcf\xf0\xe8\r\n")
        if ARGS.wine:
            # The ANSI code page, here 1251 through Wine's locale.
            env = {"LANG": "ru_RU.UTF-8", "LC_ALL": "ru_RU.UTF-8"}
            rc, [line] = self.read_json(path, env=env)
            self.assertEqual(rc, 0)
            self.assertEqual(line["fields"]["Field9"], "\u041f\u0440\u0438")
        else:
            # UTF-8: these bytes are not.
            rc, [line] = self.read_json(path)
            self.assertEqual(rc, 1)
            self.assertEqual(line["error"], "Field9 does not decode from code page UTF-8")

    def test_size_limit(self):
        path = self.put("task_00000000000013.dat", EXAMPLE)
        rc, [line] = self.read_json(path, extra=["--max-size", str(len(EXAMPLE) - 1)])
        self.assertEqual(rc, 1)
        self.assertEqual(line["error"], "larger than --max-size (%d bytes, more than %d)" % (
            len(EXAMPLE), len(EXAMPLE) - 1))
        self.assertNotIn("fields", line)
        self.assertEqual(self.read_json(path, extra=["--max-size", str(len(EXAMPLE))])[0], 0)
        # The default takes a line with a 16 MiB text.
        big = self.put("task_00000000000014.dat",
                       b"1;a;b;0.00000;0.00000;0.00000;0.000;0;" + b";" * (16 << 20) + b"\r\n")
        rc, [line] = self.read_json(big)
        self.assertEqual(rc, 0)
        self.assertEqual(line["fields"]["Field9"], ";" * (16 << 20))
        for bad in ["-1", "x", "1.5"]:
            with self.subTest(max_size=bad):
                rc, _, err = run("read", "--max-size", bad, native(path))
                self.assertEqual(rc, 64)
                self.assertIn(b"--max-size", err)

    def test_folders_and_missing_files(self):
        folder = os.path.join(self.dir, "task_00000000000023.dat")
        os.mkdir(folder)
        missing = os.path.join(self.dir, "task_00000000000024.dat")
        rc, lines = self.read_json(folder, missing)
        self.assertEqual(rc, 1)
        self.assertEqual(lines[0]["error"], "not a regular file")
        self.assertTrue(lines[1]["error"].startswith("cannot open"), lines[1])
        self.assertEqual([l["count"] for l in lines], [23, 24])

    def test_entries_that_are_no_regular_files(self):
        if ARGS.wine:
            self.skipTest("symbolic links and FIFOs of the Linux side are no "
                          "Windows reparse points or pipes under Wine")
        outside = tempfile.mkdtemp(prefix="taskdrop-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        secret = os.path.join(outside, "secret")
        with open(secret, "wb") as f:
            f.write(b"1;;;0.00000;0.00000;0.00000;0.000;0;SECRET\r\n")
        link = os.path.join(self.dir, "task_00000000000020.dat")
        os.symlink(secret, link)
        fifo = os.path.join(self.dir, "task_00000000000021.dat")
        os.mkfifo(fifo)
        folder = os.path.join(self.dir, "task_00000000000022.dat")
        os.mkdir(folder)
        rows = [(link, "symbolic link"), (fifo, "not a regular file"),
                (folder, "not a regular file"), ("/dev/null", "not a regular file"),
                (os.path.join(self.dir, "missing"), "cannot open: No such file or directory")]
        # A FIFO with no writer must not block the read (TIMEOUT).
        rc, out, _ = run("read", "--json", *[p for p, _ in rows])
        self.assertEqual(rc, 1)
        self.assertNotIn(b"SECRET", out)
        lines = [json.loads(l) for l in out.decode().splitlines()]
        self.assertEqual([(l["file"], l["error"]) for l in lines], rows)
        # A link in the middle of the path is the file's own business; at
        # the leaf it is never followed, in the human form too.
        # For people, what is no task goes to standard error.
        rc, out, err = run("read", link)
        self.assertEqual((rc, out), (1, b""))
        self.assertNotIn(b"SECRET", err)
        self.assertIn(b"error: symbolic link", err)

    def test_files_of_many_folders_under_a_low_descriptor_limit(self):
        if ARGS.wine or ARGS.emulator:
            self.skipTest("the limit would bound Wine's or the emulator's own files")
        paths = []
        for i in range(200):
            folder = os.path.join(self.dir, "f%d" % i)
            os.mkdir(folder)
            paths.append(self.put(os.path.join("f%d" % i, "task_00000000000030.dat"),
                                  EXAMPLE))
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
        p = subprocess.run([ARGS.tool, "read", "--json", *paths], capture_output=True,
                           preexec_fn=limit, timeout=TIMEOUT)
        lines = [json.loads(l) for l in p.stdout.decode().splitlines()]
        self.assertEqual([l.get("error") for l in lines], [None] * len(paths))
        self.assertEqual(p.returncode, 0)

    def test_standard_input(self):
        if ARGS.emulator:
            # qemu-user passes standard input through as it is.
            pass
        for data, want in [(EXAMPLE, None), (EXAMPLE[:-1], "no line end"), (b"", "empty")]:
            with self.subTest(data=data):
                cmd = [ARGS.tool, "read", "--json", "-"]
                if ARGS.wine:
                    cmd = [ARGS.wine, *cmd]
                elif ARGS.emulator:
                    cmd = [*shlex.split(ARGS.emulator), *cmd]
                p = subprocess.run(cmd, input=data, capture_output=True, timeout=TIMEOUT)
                line = json.loads(p.stdout)
                self.assertEqual((line["file"], line["count"]), ("-", None))
                self.assertEqual(line.get("error"), want)
                self.assertEqual(p.returncode, 0 if want is None else 1)
                if want is None:
                    self.assertEqual(line["fields"]["Field9"], "note")

    def test_human_output_escapes_every_control_byte(self):
        # Another writer's bytes: every control byte (NUL ends the texts the
        # library takes, and no line holds it), DEL and "\" in a text.
        controls = bytes(range(1, 0x20)) + b"\x7f\\"
        path = self.put("task_00000000000040.dat",
                        b"1;a;b;0.00000;0.00000;0.00000;0.000;0;" + controls + b"\r\n")
        names = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x5C: "\\\\"}
        want = "".join(names.get(b, "\\x%02X" % b) for b in controls)
        rc, out, err = run("read", native(path))
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"  Field9: " + want.encode() + b"\n", out)
        self.assertTrue(all(b >= 0x20 and b != 0x7F for b in out.replace(b"\n", b"")), out)

    def test_a_path_that_is_not_utf8_is_printed_escaped(self):
        if ARGS.wine:
            self.skipTest("Windows names are UTF-16: every path converts")
        path = os.path.join(self.dir.encode(), b"caf\xe9.dat")
        with open(path, "wb") as f:
            f.write(EXAMPLE)
        rc, out, err = run("read", "--json", path)
        self.assertEqual((rc, err), (0, b""))
        line = json.loads(out)
        self.assertEqual(line["file"], self.dir + "/caf\\xE9.dat")
        rc, out, err = run("read", path)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.splitlines()[0], (self.dir + "/caf\\xE9.dat").encode())

    def test_texts_that_do_not_decode_are_shown_raw_beside_the_error(self):
        path = self.put("task_00000000000041.dat",
                        b"1;caf\xe9;b;0.00000;0.00000;0.00000;0.000;0;\\\r\n")
        rc, out, err = run("read", "--json", "--code-page", "utf-8", native(path))
        self.assertEqual(rc, 1)
        line = json.loads(out)
        self.assertEqual(line["error"], "Field2 does not decode from code page UTF-8")
        self.assertEqual((line["raw"]["Field1"], line["raw"]["Field2"],
                          line["raw"]["Field9"]), (1, "caf\\xE9", "\\\\"))
        self.assertNotIn("fields", line)
        rc, out, err = run("read", "--code-page", "utf-8", native(path))
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"  raw:\n    Field1: 1\n    Field2: caf\\xE9\n", err)

    def test_usage_errors(self):
        rc, _, err = run("read")
        self.assertEqual(rc, 64)
        self.assertIn(b"FILE", err)
        rc, _, err = run("read", "--bogus", "x")
        self.assertEqual(rc, 64)
        self.assertIn(b"--bogus", err)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--emulator", help="runs the tool of another processor")
    ap.add_argument("--faketime")
    ap.add_argument("--version", required=True, help="the project's version")
    ap.add_argument("--scripted-library", help="the stand-in library's folder")
    ap.add_argument("--scripted-version", help="the version in its file's name")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
