#!/usr/bin/env bash
# Checks the npm package as Node users get it: its contents, then
# `npm install` of the .tgz into a scratch project (koffi comes from the
# registry), calls from node, and its TypeScript declarations. Exits 77,
# skipped, where npm is missing or the registry cannot be reached.
#
#   npm_package_test.sh FOLDER [linux]   (the folder holding
#                                         taskdrop-<version>.tgz; linux: the
#                                         one-platform build's, linux-x64 alone)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/../../VERSION")"
tgz="$(cd "$1" && pwd)/taskdrop-$version.tgz"
work="$(mktemp -d "${TMPDIR:-/tmp}/taskdrop-npm-XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAILED: $*"; echo "npm package: $passed passed, 1 failed"; exit 1; }
pass() { echo "passed: $*"; passed=$((passed + 1)); }
skip() { echo "skipped: npm package: $*"; echo "npm package: $passed passed, skipped"; exit 77; }
command -v node >/dev/null && command -v npm >/dev/null || skip "node and npm are not installed"
npm_() {
  npm --cache "$work/npm-cache" --no-audit --no-fund --loglevel=error \
      --fetch-timeout=60000 --fetch-retries=1 "$@"
}

# The contents: the code, the declarations and one library per platform.
[ -f "$tgz" ] || fail "no $tgz"
listing="$(tar tzf "$tgz" | sort | tr '\n' ' ')"
tar xzf "$tgz" -C "$work"
code="package/LICENSE package/README.md package/index.d.ts package/index.js package/package.json"
if [ "${2:-}" = linux ]; then
  [ "$listing" = "$code package/prebuilds/linux-x64/libtaskdrop.so.1 " ] || fail "contents: $listing"
  kinds="$(cd "$work/package/prebuilds" && python3 "$here/../support/binary_kind.py" linux-x64/*)"
  [ "$kinds" = "elf-x86-64" ] || fail "libraries: $kinds"
else
  [ "$listing" = "$code package/prebuilds/linux-arm64/libtaskdrop.so.1 package/prebuilds/linux-ia32/libtaskdrop.so.1 package/prebuilds/linux-x64/libtaskdrop.so.1 package/prebuilds/win32-ia32/taskdrop.dll package/prebuilds/win32-x64/taskdrop.dll " ] ||
      fail "contents: $listing"
  kinds="$(cd "$work/package/prebuilds" && python3 "$here/../support/binary_kind.py" \
      linux-x64/* linux-arm64/* linux-ia32/* win32-ia32/* win32-x64/* | tr '\n' ' ')"
  [ "$kinds" = "elf-x86-64 elf-aarch64 elf-i386 pe-i386 pe-x86-64 " ] || fail "libraries: $kinds"
fi
pass "contents: one library per platform, each of its processor"

# Installed as a user installs it, into a scratch project.
mkdir "$work/app"
cd "$work/app"
npm_ init -y >/dev/null
if ! npm_ install "$tgz" >"$work/install.log" 2>&1; then
  npm_ ping >/dev/null 2>&1 || skip "the npm registry cannot be reached, so koffi cannot be installed"
  cat "$work/install.log"
  fail "npm install of the .tgz"
fi
pass "npm install ./taskdrop-$version.tgz (koffi from the registry)"
export NODE_PATH="$work/app/node_modules"
node "$here/npm_package_test.js" >"$work/test.log" 2>&1 || { cat "$work/test.log"; fail "calls from node"; }
pass "calls from node: $(tail -1 "$work/test.log")"
"$here/../support/check_host.sh" "$work/tasks" node "$here/../../examples/host.js" >/dev/null ||
    fail "examples/host.js through the installed package"
pass "examples/host.js through the installed package"

# The declarations: right calls compile, wrong ones do not.
npm_ install --no-save typescript >"$work/tsc.log" 2>&1 || { cat "$work/tsc.log"; fail "npm install typescript"; }
cat > use.ts <<'TS'
import { saveFile, load, Result, Text } from "taskdrop";
const folder: Text = "/tmp";
const r: Result = saveFile(1, "a", new Uint8Array([98]), 1.5, 0, 0, 0, 2n, folder, null);
const written: boolean = r === Result.WRITTEN;
load("/x/libtaskdrop.so.1").saveFile(1, undefined, "", 0, 0, 0, 0, 0, "", "");
// @ts-expect-error a text where an integer belongs
saveFile("1", "a", "b", 1.5, 0, 0, 0, 2, folder, null);
// @ts-expect-error a real given as a string
saveFile(1, "a", "b", "1.5", 0, 0, 0, 2, folder, null);
// @ts-expect-error nine arguments
saveFile(1, "a", "b", 1.5, 0, 0, 0, 2, folder);
// @ts-expect-error no such result
const wrong: Result = 3;
export { written, wrong };
TS
node_modules/.bin/tsc --strict --noEmit use.ts >"$work/tsc.log" 2>&1 ||
    { cat "$work/tsc.log"; fail "TypeScript declarations"; }
pass "TypeScript declarations (tsc --strict)"
echo "npm package: $passed passed, 0 failed"
