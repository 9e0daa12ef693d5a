#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# (CLI11 and nlohmann/json are header-only; every build of the taskdrop
# command uses the build machine's copies.)
# usage: scripts/install-deps.sh build|tool|bench|linux|windows|sanitizers|cross|hosts|packaging|guest ...
set -euo pipefail

# build: what the library and the example host need, and nothing that starts
# a service. linux: that, and the tools of the Linux test suites (the SSH
# server and sshfs of the shared-folder suite, the hosts in other languages,
# abidiff for the ABI check, zsh for its completion script).
build=(cmake g++ make binutils pkg-config)
packages=()
windows=0
i386=0
for kind in "$@"; do
  case "$kind" in
    build) packages+=("${build[@]}") ;;
    # The taskdrop command's header-only libraries, beside `build`.
    tool) packages+=(libcli11-dev nlohmann-json3-dev) ;;
    # The peers that scripts/bench.sh runs beside watch, and its Python.
    bench) packages+=(inotify-tools parallel python3) ;;
    linux) packages+=("${build[@]}" googletest faketime python3 tzdata
                      openssh-server openssh-client sshfs fuse3
                      mono-mcs mono-runtime fp-compiler
                      clang-format libbenchmark-dev abigail-tools
                      libcli11-dev nlohmann-json3-dev
                      iproute2 nftables vde-switch vde-wirefilter
                      glusterfs-server glusterfs-client zsh) ;;
    windows) windows=1
             packages+=(cmake make googletest mingw-w64 binutils-mingw-w64
                        wine wine32 wine64 locales python3 llvm
                        openssh-server openssh-client sshfs fuse3
                        iproute2 nftables vde-switch vde-wirefilter
                        glusterfs-server glusterfs-client libcli11-dev nlohmann-json3-dev) ;;
    # The host languages' packages and their tests: Python wheels (python3
    # -m build), the linux preset's build (googletest) that the one-platform
    # packages take their library from, npm (Node's own npm where it came with node, Debian's
    # otherwise), NuGet under Mono.
    hosts) packages+=("${build[@]}" googletest python3-build python3-wheel python3-venv python3-setuptools
                      python3-mypy nodejs mono-devel mono-mcs mono-runtime nuget)
           command -v npm >/dev/null || packages+=(npm) ;;
    # The Debian packages and the Windows zips, and the hosts that test them.
    packaging) packages+=(dpkg-dev lintian zip unzip pkg-config clang lld llvm bash-completion
                          python3-build python3-wheel python3-venv python3-setuptools python3-mypy
                          nodejs mono-devel mono-mcs mono-runtime nuget)
               command -v npm >/dev/null || packages+=(npm) ;;
    sanitizers) packages+=(clang libclang-rt-14-dev) ;;
    # Linux on aarch64 and i686, run under qemu-user (i686 with Debian's own
    # i386 libraries).
    cross) i386=1
           packages+=(cmake make googletest binutils g++-aarch64-linux-gnu
                      g++-i686-linux-gnu qemu-user libc6:i386 libstdc++6:i386
                      libcli11-dev nlohmann-json3-dev) ;;
    # The suites in Debian guests: QEMU, mmdebstrap and mkfs.ext4 for the
    # guest image, systemd-nspawn (installing it may upgrade the machine's
    # systemd to the same version), dpkg-dev for the amd64 packages.
    guest) packages+=(qemu-system-x86 mmdebstrap systemd-container e2fsprogs dpkg-dev
                      python3) ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac
done

# Wine takes the ANSI code page from LANG, which needs the locale itself.
need_locales() {
  [ $windows -eq 1 ] || return 1
  for l in en_US ja_JP ru_RU; do
    locale -a 2>/dev/null | grep -qix "$l.utf8" || return 0
  done
  return 1
}

# Kinds share packages: each is looked at, and named, once.
missing=()
declare -A seen=()
for p in "${packages[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && ! need_locales; then exit 0; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "missing: ${missing[*]} (run as root to install)" >&2; exit 1; }
  sudo=sudo
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ $((windows + i386)) -gt 0 ] &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if need_locales; then
  for l in en_US ja_JP ru_RU; do
    $sudo localedef -i "$l" -f UTF-8 "$l.UTF-8"
  done
fi
