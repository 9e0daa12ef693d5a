#!/usr/bin/env bash
# Builds the Linux library (without the tests) and an example host, lets the
# host write the example task into build/tasks, and shows the file's name and
# bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the compiler and build tools: the library alone, without the tests.
scripts/install-deps.sh build
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKDROP_TESTS=OFF \
  -DTASKDROP_TOOL=OFF >/dev/null
cmake --build build/example -j "$(nproc)" --target taskdrop example_host >/dev/null

folder="$PWD/build/tasks"
mkdir -p "$folder"
build/example/bin/example_host build/example/bin/libtaskdrop.so "$folder"
file=$(ls -t "$folder" | head -n 1)
echo "file:  $folder/$file"
echo "bytes:"
od -A d -t x1 -c "$folder/$file"
echo "line:  $(cat "$folder/$file")"
