#!/usr/bin/env python3
"""A host that loads taskdrop with ctypes and hands over one task.

usage: host.py LIBRARY FOLDER
"""
import ctypes
import sys


def bind(path):
    # WinDLL for the 32-bit DLL (__stdcall); CDLL elsewhere.
    loader = ctypes.CDLL
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        loader = ctypes.WinDLL
    save = loader(path).SaveFile
    save.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                     ctypes.c_double, ctypes.c_double, ctypes.c_double,
                     ctypes.c_double, ctypes.c_int32, ctypes.c_char_p,
                     ctypes.c_char_p]
    save.restype = ctypes.c_int32
    return save


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    save = bind(sys.argv[1])
    result = save(42, b"alpha", b"beta", 1.5, -0.000001, 1.015625, 0.0625,
                  -2147483648, sys.argv[2].encode(), b"note")
    print("SaveFile returned", result)
    sys.exit(0 if result == 0 else 1)


if __name__ == "__main__":
    main()
