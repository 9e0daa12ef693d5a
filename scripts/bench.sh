#!/usr/bin/env bash
# Builds the Linux library and command with optimisation and prints each cost
# next to its floor or peer on this machine, with the ratio: the median of
# several runs (RUNS, default 5) and their spread. First the library's costs
# (bench/compare.cpp), then watch's latency and acknowledgement
# (bench/watch_bench.cpp), then the drain of waiting task files by
# `taskdrop watch` against its floors in C and the programs a user would pick
# instead (bench/drain_bench.py), on a tmpfs (one mounted for the run as
# root, /dev/shm otherwise) and on the build's own file system, written also
# to build/bench/drain.md, drain.svg (the plot) and drain.json (drain-large.*
# with --large). Not run in CI.
# usage: scripts/bench.sh [RUNS] [--drain-only] [--large] [drain_bench.py options...]
#   (for instance --sizes 1000000 --exec-files 0 --only list,taskdrop,floor1:
#   the first task out at a million files, without the other programs)
#   --drain-only  the drain alone; --large  also 1,000,000 waiting files
#   (--sizes 10000,100000,1000000; the drains on the disk then take a while)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
drain_only=0
drain_options=()
out=build/bench/drain
for arg in "$@"; do
  case "$arg" in
    --drain-only) drain_only=1 ;;
    --large) drain_options+=(--sizes 10000,100000,1000000); out=build/bench/drain-large ;;
    *) if [ ${#drain_options[@]} -eq 0 ] && [[ "$arg" =~ ^[0-9]+$ ]]; then runs=$arg
       else drain_options+=("$arg"); fi ;;
  esac
done
scripts/install-deps.sh build tool bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target taskdrop taskdrop_compare \
  taskdrop_watch_bench taskdrop_drain_floor taskdrop_task_folder taskdrop_rusage >/dev/null
bin=build/bench/bin

# The drain's tmpfs: one of its own, removed on every way out.
tmpfs=$(mktemp -d /tmp/taskdrop-bench-tmpfs.XXXXXX)
if [ "$(id -u)" -eq 0 ]; then
  mount -t tmpfs -o mode=0700 taskdrop-bench "$tmpfs"
  trap 'umount "$tmpfs"; rmdir "$tmpfs"' EXIT
else
  rmdir "$tmpfs"
  tmpfs=$(mktemp -d /dev/shm/taskdrop-bench.XXXXXX)
  trap 'rm -rf "$tmpfs"' EXIT
fi

# The machine the figures come from, and how busy it was before and after.
machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(uname -sr)"
before=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "machine: $machine"
echo "load before: $before"
echo
started=$SECONDS
if [ $drain_only -eq 0 ]; then
  $bin/taskdrop_compare $bin/libtaskdrop.so "$runs"
  echo
  # Per-task figures: 20,000 tasks tell them as well as more would. A scratch
  # folder of this build's own, as other builds may run their benchmarks.
  $bin/taskdrop_watch_bench $bin/taskdrop build/bench/watch-bench 20000
  echo
fi
status=0
python3 bench/drain_bench.py --tools $bin --where "$tmpfs" --where build/bench/drain \
  --runs "$runs" --markdown $out.md --svg $out.svg --json $out.json \
  --load-note "Machine: $machine; load average before the run $before." \
  "${drain_options[@]}" || status=$?
rmdir build/bench/drain 2>/dev/null || true
after=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "load after: $after; $((SECONDS - started)) s" | tee -a $out.md
exit $status
