#!/usr/bin/env bash
# Builds the Linux library with optimisation and prints each cost of a call
# next to its floor or peer on this machine, with the ratio: the median of
# several runs (RUNS, default 5) and their spread. Not run in CI.
# usage: scripts/bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build tool
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target taskdrop taskdrop_compare taskdrop_watch_bench >/dev/null
# The machine the figures come from, and how busy it was before and after.
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
build/bench/bin/taskdrop_compare build/bench/bin/libtaskdrop.so "${1:-5}"
echo
build/bench/bin/taskdrop_watch_bench build/bench/bin/taskdrop
echo
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
