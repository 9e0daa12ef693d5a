#!/usr/bin/env bash
# Builds the Linux library with optimisation and prints each cost of a call
# next to its floor or peer on this machine, with the ratio. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh linux
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target taskdrop taskdrop_compare taskdrop_watch_bench >/dev/null
build/bench/bin/taskdrop_compare
exec build/bench/bin/taskdrop_watch_bench build/bench/bin/taskdrop
