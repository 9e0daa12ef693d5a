#!/usr/bin/env bash
# Makes the Python wheels in build/packages from the libraries in
# build/host-libs (scripts/package-hosts.sh): taskdrop-<version>-py3-none-<platform>.whl,
# each with the package and its platform's library in taskdrop/_lib/, and
# the version from VERSION (pyproject.toml reads it from the stage).
#
# A Linux wheel's manylinux_2_NN tag is the newest glibc that the library
# needs: the newest GLIBC_2.NN among its symbol versions (objdump -T), or
# the glibc of the oldest manylinux baseline whose libstdc++ has its newest
# GLIBCXX_ version, whichever is newer.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3   # Debian's, with build, wheel and setuptools
# usage: SCRIPT [linux]   (linux: Linux x86-64 alone, from the linux preset,
# into build/packages-linux; the libraries made first, as
# scripts/host-libs.sh linux does)
ready=0
[ "${1:-}" != --libs-ready ] || { ready=1; shift; }
only="${1:-all}"
out=build/packages
if [ "$only" = linux ]; then
  out=build/packages-linux
  scripts/install-deps.sh tool hosts
  [ $ready -eq 1 ] || scripts/host-libs.sh linux
fi

manylinux() {   # LIBRARY ARCH -> manylinux_2_NN_ARCH
  local versions glibc cxx base
  versions="$(objdump -T "$1" | grep -o 'GLIBC\(XX\)\?_[0-9.]*' | sort -u)"
  glibc="$(grep '^GLIBC_2\.' <<<"$versions" | cut -d. -f2 | sort -n | tail -1)"
  cxx="$(grep '^GLIBCXX_3\.4' <<<"$versions" | sed 's/^GLIBCXX_3\.4\.\?//; s/^$/0/' |
         sort -n | tail -1)"
  # libstdc++'s GLIBCXX_3.4.N by the baselines' compilers: CentOS 7 (GCC 4.8,
  # glibc 2.17), AlmaLinux 8 (GCC 8, 2.28), Ubuntu 20.04 (GCC 10, 2.31),
  # AlmaLinux 9 (GCC 11, 2.34), Ubuntu 22.04 (GCC 12, 2.35).
  case "${cxx:-0}" in
    [0-9]|1[0-9]) base=17 ;;
    2[0-5]) base=28 ;;
    2[6-8]) base=31 ;;
    29) base=34 ;;
    30) base=35 ;;
    *) echo "no manylinux baseline known for GLIBCXX_3.4.$cxx" >&2; return 1 ;;
  esac
  [ "$glibc" -ge "$base" ] || glibc=$base
  echo "manylinux_2_${glibc}_$2"
}

stage=build/python-wheels
rm -rf "$stage"
mkdir -p "$out"
wheel() {   # LIBRARY NAME-IN-PACKAGE PLATFORM
  local dir="$stage/$3"
  mkdir -p "$dir"
  cp -r packages/python/. "$dir/"
  cp VERSION "$dir/"
  mkdir -p "$dir/taskdrop/_lib"
  cp "$1" "$dir/taskdrop/_lib/$2"
  cp LICENSE "$dir/"
  "$python" -m build --wheel --no-isolation -C--build-option=--plat-name="$3" \
      --outdir "$out" "$dir" >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
}
for lib in linux-x64:x86_64 linux-arm64:aarch64 linux-ia32:i686; do
  so="build/host-libs/${lib%%:*}/libtaskdrop.so.1"
  [ "$only" = all ] || [ "${lib%%:*}" = linux-x64 ] || continue
  wheel "$so" libtaskdrop.so.1 "$(manylinux "$so" "${lib#*:}")"
done
[ "$only" = linux ] && exit 0
wheel build/host-libs/win32/taskdrop.dll taskdrop.dll win32
wheel build/host-libs/win64/taskdrop.dll taskdrop.dll win_amd64
