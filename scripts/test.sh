#!/usr/bin/env bash
# Builds and runs every test suite: scripts/test.sh [PRESET ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux)

kinds=()
for p in "${presets[@]}"; do
  case "$p" in
    win*) kinds+=(windows) ;;
    asan|tsan) kinds+=(linux sanitizers) ;;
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
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
