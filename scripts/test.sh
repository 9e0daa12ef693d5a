#!/usr/bin/env bash
# Builds and runs every test suite: scripts/test.sh [PRESET ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux asan tsan fuzz linux-arm64 linux-x86 win32 win64)

kinds=()
for p in "${presets[@]}"; do
  case "$p" in
    win*) kinds+=(windows) ;;
    linux-arm64|linux-x86) kinds+=(cross) ;;
    asan|tsan|fuzz) kinds+=(linux sanitizers) ;;
    *) kinds+=(linux) ;;
  esac
done
scripts/install-deps.sh "${kinds[@]}"

failed=()
for p in "${presets[@]}"; do
  echo "=== $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
  ctest --preset "$p" || failed+=("$p")
  case "$p" in
    # Wine's server would otherwise keep the output open after the tests.
    win*) WINEPREFIX="$PWD/build/$p/wineprefix" wineserver -k 2>/dev/null || true ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
