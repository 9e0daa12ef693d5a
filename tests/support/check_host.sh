#!/usr/bin/env bash
# Runs a host with a fresh, empty folder and checks that it wrote exactly
# the example task there:  check_host.sh FOLDER COMMAND... (the folder is
# appended to the command)
set -euo pipefail
folder="$1"
shift
rm -rf "$folder"
mkdir -p "$folder"
"$@" "$folder"
files=("$folder"/task_*.dat)
[ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || { echo "not exactly one task file"; exit 1; }
expected=$'42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n'
[ "$(cat "${files[0]}"; printf x)" = "${expected}x" ] || { echo "wrong content"; od -c "${files[0]}"; exit 1; }
echo "the example task: ${files[0]}"
