#!/usr/bin/env bash
# Fills build/host-libs/<platform>/ with the libraries that the host
# languages' packages carry, stripped as in the Debian packages and the zips:
#   scripts/host-libs.sh         all five, from the release builds that
#                                scripts/package.sh made (linux-x64,
#                                linux-arm64, linux-ia32, win32, win64)
#   scripts/host-libs.sh linux   linux-x64 alone, from the linux preset
#                                (configured and built here if need be)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-all}" in
  all) platforms=(linux-x64:package-linux linux-arm64:package-linux-arm64
                  linux-ia32:package-linux-x86 win32:package-win32 win64:package-win64)
       component=() ;;
  # The library alone is built and installed: its Debian package's part.
  linux) platforms=(linux-x64:linux)
         component=(--component runtime)
         [ -f build/linux/CMakeCache.txt ] || cmake --preset linux >/dev/null
         cmake --build --preset linux --target taskdrop >/dev/null ;;
  *) echo "usage: scripts/host-libs.sh [linux]" >&2; exit 2 ;;
esac
rm -rf build/host-libs
for p in "${platforms[@]}"; do
  root="build/host-libs/install-${p%%:*}"
  cmake --install "build/${p#*:}" --prefix "$root" --strip "${component[@]}" >/dev/null
  mkdir -p "build/host-libs/${p%%:*}"
  find "$root" \( -name libtaskdrop.so.1 -o -name taskdrop.dll \) \
      -exec cp -L {} "build/host-libs/${p%%:*}/" \;
  rm -rf "$root"
done
