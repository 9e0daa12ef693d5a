#!/usr/bin/env python3
"""The Python package as a host uses it: str encoded in the library's code
page, bytes unchanged, None as an empty text, results as Result members,
and bad arguments refused before the call, with nothing written.

usage: python_module_test.py LIBRARY     the package from the source tree,
                                         calling LIBRARY
       python_module_test.py --installed the installed package, calling the
                                         library inside it
"""
import fractions
import os
import sys
import tempfile
import unittest

INSTALLED = len(sys.argv) > 1 and sys.argv[1] == "--installed"
LIBRARY = None if INSTALLED else sys.argv[1]
del sys.argv[1:]
if not INSTALLED:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "packages", "python"))
import taskdrop  # noqa: E402
from taskdrop import Result, TaskDrop  # noqa: E402

# A valid call; each bad case replaces one argument.
GOOD = [7, "a", "b", 0.5, 0, 0, 0, -1, None, "z"]
FOLDER = 8
NAMES = ["field1", "field2", "field3", "field4", "field5", "field6", "field7",
         "field8", "folder", "field9"]
INTEGERS, TEXTS, REALS = (0, 7), (1, 2, 8, 9), (3, 4, 5, 6)
BAD = (
    [(i, v, OverflowError) for i in INTEGERS
     for v in (2**31, -(2**31) - 1, 2**32 + 5, 2**64)] +
    [(i, v, TypeError) for i in INTEGERS for v in (1.0, "1", None, True)] +
    [(i, v, ValueError) for i in TEXTS
     for v in ("a\0b", "\0", b"a\0", b"\0b")] +
    [(i, v, TypeError) for i in TEXTS for v in (5, 1.5, bytearray(b"a"))] +
    [(i, v, TypeError) for i in REALS for v in ("1.5", b"1", None, True, 1j)])


class Module(unittest.TestCase):
    def setUp(self):
        self.lib = TaskDrop(LIBRARY)
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def call(self, *args):
        args = list(args)
        if args[FOLDER] is None:
            args[FOLDER] = self.folder.name
        return self.lib.save_file(*args)

    def only_file(self):
        names = os.listdir(self.folder.name)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.folder.name, names[0]), "rb") as f:
            return f.read()

    def test_str_is_encoded_and_bytes_pass_unchanged(self):
        r = self.call(7, "café €", b"caf\xc3\xa9", 0.5, 0, 0, 0, -1, None, None)
        self.assertIs(r, Result.WRITTEN)
        self.assertEqual(self.only_file(),
                         "7;café €;café;0.50000;0.00000;0.00000;0.000;-1;\r\n"
                         .encode("utf-8"))

    def test_integer_limits_and_other_reals_pass(self):
        r = self.call(2**31 - 1, "", "", 1, fractions.Fraction(1, 4), 0, 0, -(2**31),
                      None, "")
        self.assertIs(r, Result.WRITTEN)
        self.assertEqual(self.only_file(),
                         b"2147483647;;;1.00000;0.25000;0.00000;0.000;-2147483648;\r\n")

    def test_missing_folder_is_failed(self):
        missing = os.path.join(self.folder.name, "missing")
        r = self.call(1, "", "", 0, 0, 0, 0, 0, missing, "")
        self.assertIs(r, Result.FAILED)
        self.assertIsInstance(r, int)
        self.assertFalse(os.path.exists(missing))

    def test_bad_arguments_raise_and_write_nothing(self):
        for position, value, error in BAD:
            args = list(GOOD)
            args[position] = value
            with self.subTest(argument=NAMES[position], value=value):
                with self.assertRaises(error) as caught:
                    self.call(*args)
                self.assertIn(NAMES[position], str(caught.exception))
                self.assertEqual(os.listdir(self.folder.name), [])

    def test_own_library_or_none(self):
        # The package loads its own library and nothing else: from the source
        # tree there is none, and no system-wide one may stand in for it.
        path = taskdrop.library_path()
        self.assertEqual(os.path.basename(os.path.dirname(path)), "_lib")
        if INSTALLED:
            self.assertTrue(os.path.isfile(path), path)
            r = taskdrop.save_file(3, "x", "y", 0, 0, 0, 0, 0, self.folder.name, "")
            self.assertIs(r, Result.WRITTEN)
            self.assertEqual(self.only_file(),
                             b"3;x;y;0.00000;0.00000;0.00000;0.000;0;\r\n")
        else:
            self.assertFalse(os.path.exists(path), path)
            with self.assertRaises(OSError):
                TaskDrop()


if __name__ == "__main__":
    unittest.main()
