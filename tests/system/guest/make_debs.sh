#!/usr/bin/env bash
# The amd64 Debian packages for the guests, as scripts/package.sh makes
# them (the package-linux presets), into OUT: make_debs.sh OUT
set -euo pipefail
out=$1
cmake --preset package-linux >/dev/null
cmake --build --preset package-linux >/dev/null
rm -rf "$out"
cpack --preset package-linux -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls -1 "$out"
