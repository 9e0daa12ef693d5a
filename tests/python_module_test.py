#!/usr/bin/env python3
"""The Python module as a host uses it: str encoded in the library's code
page, bytes unchanged, None as an empty text, results as Result members.

usage: python_module_test.py LIBRARY
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "examples"))
from taskdrop import Result, TaskDrop  # noqa: E402

LIBRARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class Module(unittest.TestCase):
    def setUp(self):
        self.lib = TaskDrop(LIBRARY)
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def only_file(self):
        names = os.listdir(self.folder.name)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.folder.name, names[0]), "rb") as f:
            return f.read()

    def test_str_is_encoded_and_bytes_pass_unchanged(self):
        r = self.lib.save_file(7, "café €", b"caf\xc3\xa9", 0.5, 0, 0, 0, -1,
                               self.folder.name, None)
        self.assertIs(r, Result.WRITTEN)
        self.assertEqual(self.only_file(),
                         "7;café €;café;0.50000;0.00000;0.00000;0.000;-1;\r\n"
                         .encode("utf-8"))

    def test_missing_folder_is_failed(self):
        missing = os.path.join(self.folder.name, "missing")
        r = self.lib.save_file(1, "", "", 0, 0, 0, 0, 0, missing, "")
        self.assertIs(r, Result.FAILED)
        self.assertFalse(os.path.exists(missing))

if __name__ == "__main__":
    unittest.main()
