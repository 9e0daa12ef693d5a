#!/usr/bin/env bash
# Checks the Python wheels as pip users get them: the x86-64 one installed
# into a fresh venv and called from outside the source tree, and every
# wheel's tag, contents and library (the right processor for the tag,
# nothing else inside).
#
#   python_wheel_test.sh FOLDER [linux]   (the folder holding the wheels;
#                                          linux: the one-platform build's,
#                                          the x86-64 wheel alone)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/../../VERSION")"
dir="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/taskdrop-wheel-XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAILED: $*"; echo "python wheels: $passed passed, 1 failed"; exit 1; }
pass() { echo "passed: $*"; passed=$((passed + 1)); }

wheel() { # PLATFORM-GLOB -> the one wheel matching it
  local found=("$dir"/taskdrop-"$version"-py3-none-$1.whl)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] ||
      { echo "FAILED: not exactly one wheel for $1" >&2; exit 1; }
  echo "${found[0]}"
}

# Each wheel: its tag, its files, and a library of its platform's kind.
kinds=("manylinux_2_*_x86_64 elf-x86-64" "manylinux_2_*_aarch64 elf-aarch64"
       "manylinux_2_*_i686 elf-i386" "win32 pe-i386" "win_amd64 pe-x86-64")
one="${2:-}"
if [ "$one" = linux ]; then
  kinds=("${kinds[0]}")
  [ "$(ls "$dir"/*.whl | wc -l)" -eq 1 ] || fail "more than the x86-64 wheel in $dir"
fi
for wheel_kind in "${kinds[@]}"; do
  whl="$(wheel "${wheel_kind% *}")"
  /usr/bin/python3 - "$whl" "${wheel_kind#* }" "$work/lib" "$here/../support/binary_kind.py" "$version" <<'PY' || fail "contents of $(basename "$whl")"
import os, re, subprocess, sys, zipfile
whl, kind, out, helper, version = sys.argv[1:]
tag = re.fullmatch(r"taskdrop-" + re.escape(version) + r"-(py3-none-[a-z0-9_]+)\.whl",
                   os.path.basename(whl)).group(1)
z = zipfile.ZipFile(whl)
lib = "taskdrop/_lib/" + ("taskdrop.dll" if kind.startswith("pe") else "libtaskdrop.so.1")
info = f"taskdrop-{version}.dist-info/"
want = {"taskdrop/__init__.py", "taskdrop/py.typed", lib, info + "LICENSE", info + "METADATA",
        info + "WHEEL", info + "RECORD", info + "top_level.txt"}
names = set(z.namelist())
assert names == want, sorted(names ^ want)
meta = z.read(info + "WHEEL").decode()
assert "Tag: " + tag + "\n" in meta and "Root-Is-Purelib: false\n" in meta, meta
with open(out, "wb") as f:
    f.write(z.read(lib))
found = subprocess.run([sys.executable, helper, out], capture_output=True, text=True,
                       check=True).stdout.strip()
assert found == kind, (found, kind)
if kind.startswith("elf"):
    # The tag's glibc is no older than any glibc version the library needs.
    tagged = int(re.search(r"manylinux_2_(\d+)_", tag).group(1))
    symbols = subprocess.run(["objdump", "-T", out], capture_output=True, text=True,
                             check=True).stdout
    needed = max(int(m) for m in re.findall(r"GLIBC_2\.(\d+)", symbols))
    assert needed <= tagged, (needed, tagged)
    dump = subprocess.run(["objdump", "-p", out], capture_output=True, text=True,
                          check=True).stdout
    assert re.search(r"SONAME +libtaskdrop\.so\.1\n", dump), dump
PY
  pass "$(basename "$whl"): tag, contents, ${wheel_kind#* } library"
done

# The package's own code checked as on each platform: the Windows paths run
# nowhere here.
for platform in linux win32; do
  /usr/bin/python3 -m mypy --strict --no-incremental --cache-dir /dev/null --platform "$platform" \
      "$here/../../packages/python/taskdrop" >"$work/mypy.log" 2>&1 ||
      { cat "$work/mypy.log"; fail "mypy --strict --platform $platform"; }
done
pass "the package's code type-checks as on Linux and on Windows"

# The x86-64 wheel as a user installs it: pip, offline, into a fresh venv.
/usr/bin/python3 -m venv "$work/venv" || fail "venv"
py="$work/venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$py" -m pip install --no-index --quiet "$(wheel 'manylinux_2_*_x86_64')" ||
    fail "pip install of the x86-64 wheel"
pass "pip install into a fresh venv"
if [ "$one" != linux ]; then
  if "$py" -m pip install --no-index --quiet "$(wheel 'manylinux_2_*_aarch64')" 2>/dev/null; then
    fail "pip installed the aarch64 wheel on $(uname -m)"
  fi
  pass "pip refuses the aarch64 wheel here"
fi

cd "$work"   # away from the source tree: the installed package, nothing else
where="$("$py" -c 'import taskdrop; print(taskdrop.__file__)')"
case "$where" in "$work/venv/"*) ;; *) fail "imported from $where" ;; esac
pass "imported from the venv"
found="$("$py" -c 'import taskdrop; print(taskdrop.__version__)')"
[ "$found" = "$version" ] || fail "taskdrop.__version__ is $found, not $version"
pass "taskdrop.__version__ is $version"
"$py" "$here/../hosts/python_module_test.py" --installed >"$work/module.log" 2>&1 ||
    { cat "$work/module.log"; fail "the package's checks against its own library"; }
pass "the package's checks against its own library (bad inputs raise, nothing written)"
# The type hints, as a checker reads them from the installed package
# (py.typed): right calls pass, wrong ones are flagged.
cat > use.py <<'PY'
import taskdrop
r: taskdrop.Result = taskdrop.save_file(1, "a", b"b", 1.5, 0, 0, 0, 2, "/tmp", None)
lib = taskdrop.TaskDrop("/x/libtaskdrop.so.1")
n: int = lib.save_file(1, None, "", 0.0, 0, 0, 0, 0, b"/tmp", "")
taskdrop.save_file("1", "a", "b", 1.5, 0, 0, 0, 2, "/tmp", None)  # E: a str for field1
taskdrop.save_file(1, 5, "b", 1.5, 0, 0, 0, 2, "/tmp", None)  # E: an int for field2
taskdrop.save_file(1, "a", "b", "1.5", 0, 0, 0, 2, "/tmp", None)  # E: a str for field4
taskdrop.save_file(1, "a", "b", 1.5, 0, 0, 0, 2, "/tmp")  # E: nine arguments
s: str = taskdrop.save_file(1, "a", "b", 1.5, 0, 0, 0, 2, "/tmp", None)  # E: not a str
PY
/usr/bin/python3 -m mypy --strict --no-incremental --cache-dir /dev/null --python-executable "$py" use.py \
    >"$work/mypy.log" 2>&1 || true
flagged="$(grep -o '^use.py:[0-9]*: error' "$work/mypy.log" | cut -d: -f2 | sort -un | tr '\n' ' ')"
[ "$flagged" = "5 6 7 8 9 " ] || { cat "$work/mypy.log"; fail "type hints: flagged lines $flagged"; }
pass "type hints from the installed package: right calls pass, wrong ones flagged"
"$here/../support/check_host.sh" "$work/tasks" "$py" "$here/../../examples/host.py" "" >/dev/null ||
    fail "examples/host.py through the installed package"
pass "examples/host.py through the installed package"
echo "python wheels: $passed passed, 0 failed"
