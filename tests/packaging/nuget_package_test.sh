#!/usr/bin/env bash
# Checks the NuGet package as .NET users get it: its layout and libraries,
# then its wrapper, unpacked, called by a Mono host: with the package's own
# libtaskdrop.so on the library path, and with only libtaskdrop.so.1 as the
# libtaskdrop1 Debian package installs it. The README's own declaration is
# run in that second case too, through its dllmap.
#
#   nuget_package_test.sh FOLDER [linux]   (the folder holding
#                              Taskdrop.<version>.nupkg and libtaskdrop1_*_amd64.deb;
#                              linux: the one-platform build's, linux-x64 alone,
#                              checked without the Debian package)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/../../VERSION")"
dir="$(cd "$1" && pwd)"
nupkg="$dir/Taskdrop.$version.nupkg"
work="$(mktemp -d "${TMPDIR:-/tmp}/taskdrop-nuget-XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAILED: $*"; echo "nuget package: $passed passed, 1 failed"; exit 1; }
pass() { echo "passed: $*"; passed=$((passed + 1)); }
command -v mcs >/dev/null && command -v mono >/dev/null ||
  { echo "skipped: nuget package: mcs and mono are not installed"; exit 77; }

# The layout: the wrapper, one library per runtime, nothing else but the
# package's own records.
[ -f "$nupkg" ] || fail "no $nupkg"
mkdir "$work/pkg"
(cd "$work/pkg" && unzip -q "$nupkg")
layout="$(cd "$work/pkg" && find . -type f ! -path './_rels/*' ! -path './package/services/*' \
    ! -name '\[Content_Types\].xml' | sort | tr '\n' ' ')"
one="${2:-}"
if [ "$one" = linux ]; then
  [ "$layout" = "./LICENSE.txt ./Taskdrop.nuspec ./lib/netstandard2.0/Taskdrop.dll ./runtimes/linux-x64/native/libtaskdrop.so " ] ||
      fail "layout: $layout"
else
  [ "$layout" = "./LICENSE.txt ./Taskdrop.nuspec ./lib/netstandard2.0/Taskdrop.dll ./runtimes/linux-arm64/native/libtaskdrop.so ./runtimes/linux-x64/native/libtaskdrop.so ./runtimes/win-x64/native/taskdrop.dll ./runtimes/win-x86/native/taskdrop.dll " ] ||
      fail "layout: $layout"
fi
grep -q '<id>Taskdrop</id>' "$work/pkg/Taskdrop.nuspec" &&
  grep -q "<version>$version</version>" "$work/pkg/Taskdrop.nuspec" || fail "nuspec: id or version"
if [ "$one" = linux ]; then
  kinds="$(cd "$work/pkg/runtimes" && python3 "$here/../support/binary_kind.py" linux-x64/native/*)"
  [ "$kinds" = "elf-x86-64" ] || fail "libraries: $kinds"
else
  kinds="$(cd "$work/pkg/runtimes" && python3 "$here/../support/binary_kind.py" win-x86/native/* \
      win-x64/native/* linux-x64/native/* linux-arm64/native/* | tr '\n' ' ')"
  [ "$kinds" = "pe-i386 pe-x86-64 elf-x86-64 elf-aarch64 " ] || fail "libraries: $kinds"
fi
pass "layout: lib/netstandard2.0/Taskdrop.dll and one library per runtime, each of its processor"

# A host built against the wrapper as a project would reference it.
mkdir "$work/app"
cp "$work/pkg/lib/netstandard2.0/Taskdrop.dll" "$work/app/"
mcs -nologo -warnaserror -r:"$work/app/Taskdrop.dll" -out:"$work/app/test.exe" \
    "$here/csharp_wrapper_test.cs" || fail "building a host against the wrapper"
mcs -nologo -warnaserror -r:"$work/app/Taskdrop.dll" -out:"$work/app/Host.exe" \
    "$here/../../examples/Host.cs" || fail "building examples/Host.cs against the wrapper"
mcs -nologo -warnaserror -out:"$work/app/declared.exe" "$here/declared_host.cs" ||
    fail "building the README's declaration"

# 1: the package's own libtaskdrop.so on the library path.
LD_LIBRARY_PATH="$work/pkg/runtimes/linux-x64/native" \
  "$here/../support/check_host.sh" "$work/tasks1" mono "$work/app/test.exe" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "the wrapper with the package's libtaskdrop.so"; }
pass "the wrapper with the package's libtaskdrop.so: NUL texts refused, nothing written, the example task"
LD_LIBRARY_PATH="$work/pkg/runtimes/linux-x64/native" \
  "$here/../support/check_host.sh" "$work/tasks2" mono "$work/app/Host.exe" >/dev/null ||
  fail "examples/Host.cs through the wrapper"
pass "examples/Host.cs through the wrapper"

if [ "$one" = linux ]; then
  echo "nuget package: $passed passed, 0 failed (one platform: without the Debian package)"
  exit 0
fi
# 2: only the runtime package's libtaskdrop.so.1, as libtaskdrop1 installs it.
debs=("$dir"/libtaskdrop1_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no libtaskdrop1 package in $dir"
dpkg-deb -x "${debs[0]}" "$work/root"
runtime="$(dirname "$(find "$work/root" -name libtaskdrop.so.1)")"
[ -z "$(find "$work/root" -name libtaskdrop.so)" ] || fail "libtaskdrop1 holds libtaskdrop.so"
LD_LIBRARY_PATH="$runtime" "$here/../support/check_host.sh" "$work/tasks3" mono "$work/app/test.exe" \
  >"$work/log" 2>&1 || { cat "$work/log"; fail "the wrapper with only libtaskdrop.so.1"; }
pass "the wrapper with only libtaskdrop1's libtaskdrop.so.1"
if ldconfig -p | grep -q 'libtaskdrop\.so '; then
  echo "skipped: the README's declaration without its dllmap (libtaskdrop.so is installed here)"
else
  mkdir "$work/tasks4"
  if LD_LIBRARY_PATH="$runtime" mono "$work/app/declared.exe" "$work/tasks4" >"$work/log" 2>&1 ||
     ! grep -q DllNotFoundException "$work/log"; then
    cat "$work/log"; fail "the README's declaration found a library without its dllmap"
  fi
  pass "the README's declaration without its dllmap: DllNotFoundException, as users met it"
fi
cp "$here/declared_host.exe.config" "$work/app/declared.exe.config"
LD_LIBRARY_PATH="$runtime" "$here/../support/check_host.sh" "$work/tasks5" mono "$work/app/declared.exe" \
  >"$work/log" 2>&1 || { cat "$work/log"; fail "the README's declaration with its dllmap"; }
pass "the README's declaration with its dllmap, only libtaskdrop.so.1"
echo "nuget package: $passed passed, 0 failed"
