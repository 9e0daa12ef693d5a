#!/usr/bin/env python3
"""Prints the kind of each library named, from its headers: elf-x86-64,
elf-aarch64, elf-i386, pe-i386 or pe-x86-64 (unknown: anything else).

usage: binary_kind.py FILE...
"""
import sys

ELF = {(2, 62): "elf-x86-64", (2, 183): "elf-aarch64", (1, 3): "elf-i386"}
PE = {0x14C: "pe-i386", 0x8664: "pe-x86-64"}


def kind(data: bytes) -> str:
    if data[:4] == b"\x7fELF":
        # e_ident's class (1: 32-bit, 2: 64-bit), then e_machine (little-endian
        # on all three).
        return ELF.get((data[4], int.from_bytes(data[18:20], "little")), "unknown")
    if data[:2] == b"MZ":
        pe = int.from_bytes(data[0x3C:0x40], "little")
        if data[pe:pe + 4] == b"PE\0\0":
            return PE.get(int.from_bytes(data[pe + 4:pe + 6], "little"), "unknown")
    return "unknown"


if __name__ == "__main__":
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            print(kind(f.read(4096)))
