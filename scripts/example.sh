#!/usr/bin/env bash
# Builds the Linux library and an example host, lets the host write the
# example task into build/tasks, and shows the file's name and bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target taskdrop example_host >/dev/null

folder="$PWD/build/tasks"
mkdir -p "$folder"
build/linux/bin/example_host build/linux/bin/libtaskdrop.so "$folder"
file=$(ls -t "$folder" | head -n 1)
echo "file:  $folder/$file"
echo "bytes:"
od -A d -t x1 -c "$folder/$file"
echo "line:  $(cat "$folder/$file")"
