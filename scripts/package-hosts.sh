#!/usr/bin/env bash
# Makes the packages of the host languages in build/packages from the
# release builds that scripts/package.sh made: the Python wheels, the npm
# package and the NuGet package. Each takes its libraries from
# build/host-libs/<linux-x64|linux-arm64|linux-ia32|win32|win64>/, stripped
# as in the Debian packages and the zips.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf build/host-libs
for p in linux-x64:package-linux linux-arm64:package-linux-arm64 linux-ia32:package-linux-x86 \
         win32:package-win32 win64:package-win64; do
  root="build/host-libs/install-${p%%:*}"
  cmake --install "build/${p#*:}" --prefix "$root" --strip >/dev/null
  mkdir -p "build/host-libs/${p%%:*}"
  find "$root" \( -name libtaskdrop.so.1 -o -name taskdrop.dll \) \
      -exec cp -L {} "build/host-libs/${p%%:*}/" \;
  rm -rf "$root"
done
scripts/package-python.sh
scripts/package-npm.sh
scripts/package-nuget.sh
