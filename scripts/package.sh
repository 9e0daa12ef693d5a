#!/usr/bin/env bash
# Builds the release libraries and makes every package in build/packages:
# the Debian packages libtaskdrop1, libtaskdrop-dev and taskdrop for amd64, arm64 and
# i386, and one zip per Windows architecture. lintian must find no error in
# the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh linux windows cross packaging

rm -rf build/packages
for p in package-linux package-linux-arm64 package-linux-x86 package-win32 package-win64; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)" >/dev/null
  cpack --preset "$p" >/dev/null
done
rm -rf build/packages/_CPack_Packages
lintian --fail-on error build/packages/*.deb
ls -1 build/packages
