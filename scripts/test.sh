#!/usr/bin/env bash
# Builds and runs every test suite: scripts/test.sh [PRESET ...]
# ("packages" makes the Debian packages and the Windows zips and tests them;
# "guest" runs the suites in booted Debian guests, on the linux build)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] ||
  presets=(linux asan tsan fuzz linux-arm64 linux-x86 win32 win64 packages guest)

kinds=()
for p in "${presets[@]}"; do
  case "$p" in
    win*) kinds+=(windows) ;;
    linux-arm64|linux-x86) kinds+=(cross) ;;
    packages) kinds+=(linux windows cross packaging) ;;
    asan|tsan|fuzz) kinds+=(linux sanitizers) ;;
    guest) kinds+=(linux guest) ;;
    *) kinds+=(linux) ;;
  esac
done
scripts/install-deps.sh "${kinds[@]}"

# Tests sleep and wait a good deal: twice as many at once as there are
# cores, at most the presets' 8, so that a small machine is not swamped.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -le 8 ] || jobs=8

failed=()
skipped=()
for p in "${presets[@]}"; do
  echo "=== $p"
  if [ "$p" = packages ]; then
    ok=1
    scripts/package.sh || ok=0
    # Each check under a limit, so that a hang fails it instead of stalling.
    timeout 900 tests/packaging/install_test.sh debs build/packages/*_amd64.deb || ok=0
    timeout 900 tests/packaging/install_test.sh cross-debs aarch64-linux-gnu build/packages/*_arm64.deb || ok=0
    timeout 900 tests/packaging/install_test.sh cross-debs i686-linux-gnu build/packages/*_i386.deb || ok=0
    timeout 900 tests/packaging/install_test.sh multiarch build/packages/*.deb || ok=0
    for arch in win32 win64; do
      timeout 900 tests/packaging/zip_test.sh "build/packages/taskdrop-$(cat VERSION)-$arch.zip" "$arch" || ok=0
    done
    # The host languages' packages; 77: the test could not run here.
    for t in python_wheel npm_package nuget_package; do
      rc=0
      timeout 900 tests/packaging/${t}_test.sh build/packages || rc=$?
      case $rc in 0) ;; 77) skipped+=("$t") ;; *) ok=0 ;; esac
    done
    [ $ok -eq 1 ] || failed+=("$p")
    continue
  fi
  if [ "$p" = guest ]; then
    # The linux build's guest suites, one guest at a time or two.
    cmake --preset linux >/dev/null
    cmake --build --preset linux
    ctest --preset guest || failed+=("$p")
    continue
  fi
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"   # the preset's jobs
  ctest --preset "$p" -j "$jobs" || failed+=("$p")
  case "$p" in
    # Wine's server would otherwise keep the output open after the tests,
    # and its folder in /tmp would stay.
    win*) cmake/wine-end.sh "$PWD/build/$p/wineprefix" ;;
  esac
done

[ ${#skipped[@]} -eq 0 ] || echo "skipped: ${skipped[*]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
