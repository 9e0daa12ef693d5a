#!/usr/bin/env bash
# Builds and runs every test suite: [JOBS=N] scripts/test.sh [PRESET ...]
# ("packages" makes the Debian packages and the Windows zips and tests them;
# "guest" runs the suites in booted Debian guests, on the linux build)
set -euo pipefail
cd "$(dirname "$0")/.."

# JOBS=N: N compiler jobs and N tests at once, for a machine that the
# defaults would swamp. Without it, the presets' 8 compiler jobs, and (tests
# sleep and wait a good deal) twice as many tests at once as there are
# cores, at most the presets' 8. (The packages step builds with the
# presets' jobs.)
build_jobs=()
if [ -n "${JOBS:-}" ]; then
  case "$JOBS" in
    *[!0-9]* | 0) echo "JOBS must be a number of jobs, 1 or more, not '$JOBS'" >&2; exit 2 ;;
  esac
  build_jobs=(-j "$JOBS")
  jobs=$JOBS
else
  jobs=$(( $(nproc) * 2 ))
  [ "$jobs" -le 8 ] || jobs=8
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] ||
  presets=(linux linux-release asan tsan fuzz linux-arm64 linux-x86 win32 win64 packages guest)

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
    # The host languages' packages, of every platform and of Linux x86-64
    # alone (the one-platform build from the linux preset); 77: the test
    # could not run here.
    scripts/package-hosts.sh linux || ok=0
    for t in python_wheel npm_package nuget_package; do
      for build in "build/packages" "build/packages-linux linux"; do
        rc=0
        # shellcheck disable=SC2086
        timeout 900 tests/packaging/${t}_test.sh $build || rc=$?
        case $rc in 0) ;; 77) skipped+=("$t") ;; *) ok=0 ;; esac
      done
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
  cmake --build --preset "$p" "${build_jobs[@]}"   # the preset's jobs unless JOBS
  # The same sources as linux, optimised: built (warnings are errors), not
  # run again.
  [ "$p" != linux-release ] || continue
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
