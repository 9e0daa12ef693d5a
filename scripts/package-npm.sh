#!/usr/bin/env bash
# Makes the npm package build/packages/taskdrop-<version>.tgz from the
# libraries in build/host-libs (scripts/package-hosts.sh): prebuilds/<platform>-<arch>/
# for each platform and processor as Node names them; the version, from
# VERSION, is set in the staged package.json.
set -euo pipefail
cd "$(dirname "$0")/.."
version="$(cat VERSION)"
stage=build/npm-package
rm -rf "$stage"
mkdir -p "$stage" build/packages
cp packages/npm/package.json packages/npm/index.js packages/npm/index.d.ts \
   packages/npm/README.md LICENSE "$stage/"
npm pkg set --silent --cache "$PWD/build/npm-cache" --prefix "$stage" "version=$version"
for p in linux-x64 linux-arm64 linux-ia32 win32-ia32:win32 win32-x64:win64; do
  mkdir -p "$stage/prebuilds/${p%%:*}"
  cp build/host-libs/"${p#*:}"/* "$stage/prebuilds/${p%%:*}/"
done
# Packing reads nothing from the registry.
npm pack --silent --cache "$PWD/build/npm-cache" --pack-destination "$PWD/build/packages" \
    "./$stage" >/dev/null
