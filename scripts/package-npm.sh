#!/usr/bin/env bash
# Makes the npm package build/packages/taskdrop-1.0.0.tgz from the libraries
# that scripts/package.sh built: prebuilds/<platform>-<arch>/ for each
# platform and processor that Node names.
set -euo pipefail
cd "$(dirname "$0")/.."
stage=build/npm-package
rm -rf "$stage"
mkdir -p "$stage" build/packages
cp packages/npm/package.json packages/npm/index.js packages/npm/index.d.ts \
   packages/npm/README.md LICENSE "$stage/"
for p in linux-x64:package-linux linux-arm64:package-linux-arm64 linux-ia32:package-linux-x86; do
  mkdir -p "$stage/prebuilds/${p%%:*}"
  cp -L "build/${p#*:}/bin/libtaskdrop.so.1" "$stage/prebuilds/${p%%:*}/"
done
for p in win32-ia32:package-win32 win32-x64:package-win64; do
  mkdir -p "$stage/prebuilds/${p%%:*}"
  cp "build/${p#*:}/bin/taskdrop.dll" "$stage/prebuilds/${p%%:*}/"
done
# Packing reads nothing from the registry.
npm pack --silent --cache "$PWD/build/npm-cache" --pack-destination "$PWD/build/packages" \
    "./$stage" >/dev/null
