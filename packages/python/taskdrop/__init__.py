"""taskdrop for Python hosts: SaveFile through ctypes.

    import taskdrop
    r = taskdrop.save_file(42, "alpha", "beta", 1.5, -0.000001, 1.015625,
                           0.0625, -2147483648, "/existing/folder", "note")
    if r is taskdrop.Result.NAME_TAKEN: ...    # call again a little later

The library ships inside the package (taskdrop/_lib/); `TaskDrop(path)`
loads another one instead. Texts may be str, encoded in the code page the
library uses (the ANSI code page on Windows, UTF-8 elsewhere), bytes,
passed unchanged, or None, an empty text.

Every argument is checked before the call, so a bad one raises and nothing
is written: an integer outside 32 bits raises OverflowError, a text with a
NUL character ValueError, anything but a number for a real (or an integer)
TypeError. A bool is refused as a number: a flag where a count or a
measure belongs is a slip, not a value.
"""
from __future__ import annotations

import ctypes
import enum
import numbers
import operator
import os
import sys
from importlib import metadata as _metadata
from typing import Any, Optional, Union

__all__ = ["Result", "TaskDrop", "Text", "save_file", "library_path"]
# The installed distribution's, which the wheel takes from the project's
# VERSION; none when the package is imported from the source tree.
try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:
    __version__ = "unknown"

Text = Union[str, bytes, None]
Real = Union[float, int]

_WINDOWS = sys.platform == "win32"
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


class Result(enum.IntEnum):
    """What a call returns."""

    WRITTEN = 0  # the file was created, written and closed
    NAME_TAKEN = 1  # a file already had the name; call again later
    FAILED = 2  # a step failed (missing folder, no access, disk full)


def library_path() -> str:
    """The library inside the package, for this platform."""
    name = "taskdrop.dll" if _WINDOWS else "libtaskdrop.so.1"
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib", name)


def _int32(name: str, value: Any) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # int and its kin; never a float
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise OverflowError(f"{name} is {number}, outside the 32-bit range")
    return number


def _real(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)  # an int too large for a double raises OverflowError


def _text(name: str, value: object) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"{name} holds a NUL character")
        if _WINDOWS:
            # The process's ANSI code page; what it cannot hold becomes its
            # default character, as the library does.
            return value.encode("mbcs", errors="replace")
        return value.encode("utf-8", errors="surrogateescape")
    if isinstance(value, bytes):
        if b"\0" in value:
            raise ValueError(f"{name} holds a NUL byte")
        return value
    raise TypeError(f"{name} must be str, bytes or None, not {type(value).__name__}")


class TaskDrop:
    """A loaded library: the package's own by default, or the one at `path`."""

    def __init__(self, path: Optional[str] = None) -> None:
        path = path or library_path()
        # The 32-bit DLL uses __stdcall; everything else the one convention.
        if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
            library: ctypes.CDLL = ctypes.WinDLL(path)
        else:
            library = ctypes.CDLL(path)
        self._save = library.SaveFile
        self._save.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                               ctypes.c_double, ctypes.c_double, ctypes.c_double,
                               ctypes.c_double, ctypes.c_int32, ctypes.c_char_p,
                               ctypes.c_char_p]
        self._save.restype = ctypes.c_int32

    def save_file(self, field1: int, field2: Text, field3: Text, field4: Real,
                  field5: Real, field6: Real, field7: Real, field8: int,
                  folder: Text, field9: Text) -> Result:
        """Writes one task file into `folder` (which must exist)."""
        args = (_int32("field1", field1), _text("field2", field2),
                _text("field3", field3), _real("field4", field4),
                _real("field5", field5), _real("field6", field6),
                _real("field7", field7), _int32("field8", field8),
                _text("folder", folder), _text("field9", field9))
        return Result(self._save(*args))


_default: Optional[TaskDrop] = None


def save_file(field1: int, field2: Text, field3: Text, field4: Real, field5: Real,
              field6: Real, field7: Real, field8: int, folder: Text,
              field9: Text) -> Result:
    """Writes one task file into `folder` through the package's library."""
    global _default
    if _default is None:
        _default = TaskDrop()
    return _default.save_file(field1, field2, field3, field4, field5, field6,
                              field7, field8, folder, field9)
