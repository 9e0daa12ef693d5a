#!/usr/bin/env bash
# Builds the Linux library, the taskdrop command and an example host into
# build/example (without the tests), lets the host write the example task
# into build/tasks, shows the file's name and bytes, and reads it back with
# the command. JOBS=N builds with N compiler jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "JOBS must be a number of jobs, 1 or more, not '$jobs'" >&2; exit 2 ;;
esac

# The compiler and build tools, and the command's header-only libraries:
# nothing that the tests alone need.
scripts/install-deps.sh build tool
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKDROP_TESTS=OFF \
  -DTASKDROP_BENCH=OFF >/dev/null
# Everything the install rules name, so that `cmake --install build/example`
# works afterwards.
cmake --build build/example -j "$jobs" >/dev/null

folder="$PWD/build/tasks"
mkdir -p "$folder"
build/example/bin/example_host build/example/bin/libtaskdrop.so "$folder"
file=$(ls -t "$folder" | head -n 1)
echo "file:  $folder/$file"
echo "bytes:"
od -A d -t x1 -c "$folder/$file"
echo "line:  $(cat "$folder/$file")"
echo "read back by the command, $PWD/build/example/bin/taskdrop:"
build/example/bin/taskdrop read "$folder/$file"
