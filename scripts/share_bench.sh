#!/usr/bin/env bash
# The share benchmark (bench/share_bench.py): `taskdrop watch` against
# writers on other machines, sshfs and GlusterFS between network namespaces,
# with no added delay and with 20 ms each way; ratios within one run, each
# figure the median of several runs (RUNS, default 3) and their spread. Needs
# root; not run in CI. The README's share figures come from a run of it.
# usage: scripts/share_bench.sh [RUNS [share_bench.py options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
    echo "scripts/share_bench.sh: needs root (network namespaces and mounts)" >&2
    exit 1
fi
scripts/install-deps.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target taskdrop taskdrop_tool probe_host >/dev/null
# The machine the figures come from, and how busy it was before and after.
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
    "$(uname -sr), $(sshfs --version 2>&1 | grep -m 1 SSHFS), $(glusterfs --version | head -n 1)"
echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
python3 bench/share_bench.py --taskdrop build/linux/bin/taskdrop \
    --probe build/linux/bin/probe_host --library build/linux/bin/libtaskdrop.so \
    --runs "${1:-3}" "${@:2}"
echo
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
