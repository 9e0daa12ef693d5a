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
# lintian leaves its caches in the temporary folder: give it one of ours.
mkdir -p build/lintian-tmp
TMPDIR="$PWD/build/lintian-tmp" lintian --fail-on error build/packages/*.deb
rm -rf build/lintian-tmp
scripts/package-hosts.sh
ls -1 build/packages
