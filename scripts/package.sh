#!/usr/bin/env bash
# Builds the release libraries and makes every package in build/packages:
# the Debian packages libtaskdrop1, libtaskdrop-dev and taskdrop for amd64,
# arm64 and i386, one zip per Windows architecture, and the packages of the
# host languages (scripts/package-hosts.sh). lintian must find no error in
# the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh linux windows cross packaging

rm -rf build/packages
for p in package-linux package-linux-arm64 package-linux-x86 package-win32 package-win64; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" >/dev/null
  cpack --preset "$p" >/dev/null
done
rm -rf build/packages/_CPack_Packages
# lintian leaves its caches (mldbm-elf-*, which it never removes) in the
# temporary folder: give it one of ours, removed on every path, and check
# that none went into the system's.
lintian_tmp="$(mktemp -d "$PWD/build/lintian-tmp.XXXXXX")"
trap 'rm -rf "$lintian_tmp"' EXIT
before="$(ls -d /tmp/mldbm-* 2>/dev/null | sort || true)"
TMPDIR="$lintian_tmp" lintian --fail-on error build/packages/*.deb
after="$(ls -d /tmp/mldbm-* 2>/dev/null | sort || true)"
[ "$before" = "$after" ] || { echo "lintian left files in /tmp: $(comm -13 <(echo "$before") <(echo "$after"))" >&2; exit 1; }
rm -rf "$lintian_tmp"
scripts/package-hosts.sh
ls -1 build/packages
