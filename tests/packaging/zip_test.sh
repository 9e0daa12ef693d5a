#!/usr/bin/env bash
# Checks a Windows zip as a user unpacks it: its layout, the DLL's export
# table and version resource, and hosts that link against its import
# libraries (MSVC ABI through lld-link, MinGW through GNU ld), run under Wine.
#
#   zip_test.sh ZIP win32|win64
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/../../VERSION")"
zip="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
arch="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/taskdrop-zip-XXXXXX")"
export TASKDROP_WINEPREFIX="${TASKDROP_WINEPREFIX:-$work/wineprefix}"
trap '"$here/../../cmake/wine-end.sh" "$TASKDROP_WINEPREFIX"; rm -rf "$work"' EXIT
case "$arch" in
win32) triple=i686-w64-mingw32 msvc=i686-pc-windows-msvc machine=i386 kill=-k
       kernel32="ExitProcess@4" ;;
win64) triple=x86_64-w64-mingw32 msvc=x86_64-pc-windows-msvc machine=i386:x86-64 kill=
       kernel32="ExitProcess" ;;
*) echo "usage: zip_test.sh ZIP win32|win64" >&2; exit 2 ;;
esac
passed=0
fail() { echo "FAILED: $*"; echo "zip $arch: $passed passed, 1 failed"; exit 1; }
pass() { echo "passed: $*"; passed=$((passed + 1)); }

cd "$work"
unzip -q "$zip"
top="taskdrop-$version-$arch"
layout="$(cd "$top" && find . -type f | sort | tr '\n' ' ')"
[ "$layout" = "./LICENSE ./README.md ./bin/taskdrop.dll ./bin/taskdrop.exe ./include/taskdrop.h ./lib/libtaskdrop.dll.a ./lib/taskdrop.def ./lib/taskdrop.lib " ] ||
    fail "layout: $layout"
[ "$(ls -A)" = "$top" ] || fail "more than one top folder"
pass "layout"

cmake -DLIBRARY="$top/bin/taskdrop.dll" -DOBJDUMP="$triple-objdump" -DWINDOWS=1 \
    -P "$here/../support/check_exports.cmake" >/dev/null || fail "export table"
pass "export table: SaveFile at ordinal 1, system DLLs only"

python3 - "$top/bin/taskdrop.dll" "$version" <<'PY' || fail "version resource"
import sys
data = open(sys.argv[1], "rb").read()
want = {"FileVersion": sys.argv[2], "ProductVersion": sys.argv[2], "ProductName": "taskdrop",
        "OriginalFilename": "taskdrop.dll"}
found = {}
for start in (0, 1):
    text = data[start:].decode("utf-16-le", errors="replace")
    for key in list(want) + ["FileDescription"]:
        at = text.find(key + "\0")
        if at >= 0:
            value = text[at + len(key):].lstrip("\0").split("\0", 1)[0]
            found.setdefault(key, value)
missing = {k: v for k, v in want.items() if found.get(k) != v}
if missing or not found.get("FileDescription"):
    sys.exit(f"version resource: found {found}")
PY
pass "version resource: FileVersion and ProductVersion $version"

expected=$'42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r'
check_task() { # FOLDER: exactly one task file with the example line
    local files
    files=("$1"/task_*.dat)
    [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || return 1
    [ "$(cat "${files[0]}")" = "$expected" ]
}

# MSVC ABI: clang for the MSVC target, lld-link, no C runtime at all.
printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$kernel32" > kernel32.def
llvm-dlltool -m "$machine" $kill -d kernel32.def -l kernel32.lib
clang --target="$msvc" -O1 -c "$here/msvc_host.c" -I "$top/include" -o msvc_host.obj
mkdir -p msvc
lld-link /nologo /nodefaultlib /entry:HostMain /subsystem:console \
    msvc_host.obj "$top/lib/taskdrop.lib" kernel32.lib /out:msvc/msvc_host.exe
cp "$top/bin/taskdrop.dll" msvc/
(cd msvc && "$here/../../cmake/wine-run.sh" ./msvc_host.exe) || fail "MSVC-ABI host returned $?"
check_task msvc || fail "MSVC-ABI host: no example task"
pass "MSVC-ABI host linked against lib/taskdrop.lib"

# MinGW: GNU ld against the import library.
mkdir -p mingw
"$triple-gcc-posix" -O1 -o mingw/consumer.exe "$here/consumers/consumer.c" \
    -I "$top/include" -L "$top/lib" -ltaskdrop -static-libgcc
cp "$top/bin/taskdrop.dll" mingw/
mkdir mingw/tasks
(cd mingw && "$here/../../cmake/wine-run.sh" ./consumer.exe tasks) || fail "MinGW host"
check_task mingw/tasks || fail "MinGW host: no example task"
pass "MinGW host linked against lib/libtaskdrop.dll.a"
# The command from the zip: save through the DLL beside it, read back as JSON.
mkdir tool-tasks
"$here/../../cmake/wine-run.sh" "$top/bin/taskdrop.exe" save tool-tasks 42 alpha beta 1.5 \
    -0.000001 1.015625 0.0625 -2147483648 note || fail "taskdrop.exe save returned $?"
check_task tool-tasks || fail "taskdrop.exe save: no example task"
json="$("$here/../../cmake/wine-run.sh" "$top/bin/taskdrop.exe" read --json tool-tasks/task_*.dat)" ||
    fail "taskdrop.exe read returned $?"
case "$json" in
*'"fields":{"Field1":42,"Field2":"alpha","Field3":"beta","Field4":1.5,"Field5":0.0,"Field6":1.01563,"Field7":0.063,"Field8":-2147483648,"Field9":"note"}}'*) ;;
*) fail "taskdrop.exe read --json: $json" ;;
esac
pass "bin/taskdrop.exe save and read --json"
echo "zip $arch: $passed passed, 0 failed"
