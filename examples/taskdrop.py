"""taskdrop for Python hosts: SaveFile through ctypes.

    from taskdrop import TaskDrop, Result
    lib = TaskDrop()                       # or TaskDrop("/path/to/libtaskdrop.so")
    r = lib.save_file(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                      -2147483648, "/existing/folder", "note")
    if r is Result.NAME_TAKEN: ...         # call again a little later

Texts may be str, encoded in the code page the library uses (the ANSI code
page on Windows, UTF-8 elsewhere), bytes, passed unchanged, or None, an
empty text.
"""
import ctypes
import ctypes.util
import enum
import sys

__all__ = ["Result", "TaskDrop"]

_WINDOWS = sys.platform == "win32"


class Result(enum.IntEnum):
    WRITTEN = 0      # the file was created, written and closed
    NAME_TAKEN = 1   # a file already had the name; call again later
    FAILED = 2       # a step failed (missing folder, no access, disk full)


def _default_library():
    if _WINDOWS:
        return "taskdrop.dll"
    return ctypes.util.find_library("taskdrop") or "libtaskdrop.so.1"


def _text(value):
    if value is None or isinstance(value, bytes):
        return value
    if _WINDOWS:
        # The process's ANSI code page; what it cannot hold becomes its
        # default character, as the library does.
        return value.encode("mbcs", errors="replace")
    return value.encode("utf-8", errors="surrogateescape")


class TaskDrop:
    """The loaded library. `path` is a file name or path for the system's
    loader; by default the system's search finds it."""

    def __init__(self, path=None):
        path = path or _default_library()
        # The 32-bit DLL uses __stdcall; everything else the one convention.
        loader = ctypes.CDLL
        if _WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 4:
            loader = ctypes.WinDLL
        self._save = loader(path).SaveFile
        self._save.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                               ctypes.c_double, ctypes.c_double, ctypes.c_double,
                               ctypes.c_double, ctypes.c_int32, ctypes.c_char_p,
                               ctypes.c_char_p]
        self._save.restype = ctypes.c_int32

    def save_file(self, field1, field2, field3, field4, field5, field6, field7,
                  field8, folder, field9):
        """Writes one task file into `folder`; returns a Result."""
        return Result(self._save(field1, _text(field2), _text(field3), field4,
                                 field5, field6, field7, field8, _text(folder),
                                 _text(field9)))
