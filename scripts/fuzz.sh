#!/usr/bin/env bash
# Fuzzes the rendering of reals against the exact reference, and the code
# page round trip: scripts/fuzz.sh [SECONDS]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh sanitizers
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/corpus
exec build/fuzz/bin/record_fuzzer -max_total_time="${1:-300}" -timeout=10 \
  -rss_limit_mb=2048 build/fuzz/corpus
