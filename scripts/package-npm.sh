#!/usr/bin/env bash
# Makes the npm package build/packages/taskdrop-<version>.tgz from the
# libraries in build/host-libs (scripts/package-hosts.sh): prebuilds/<platform>-<arch>/
# for each platform and processor as Node names them; the version, from
# VERSION, is set in the staged package.json.
set -euo pipefail
cd "$(dirname "$0")/.."
version="$(cat VERSION)"
# usage: SCRIPT [linux]   (linux: Linux x86-64 alone, from the linux preset,
# into build/packages-linux; the libraries made first, as
# scripts/host-libs.sh linux does)
ready=0
[ "${1:-}" != --libs-ready ] || { ready=1; shift; }
only="${1:-all}"
out=build/packages
if [ "$only" = linux ]; then
  out=build/packages-linux
  scripts/install-deps.sh tool hosts
  [ $ready -eq 1 ] || scripts/host-libs.sh linux
fi
stage=build/npm-package
rm -rf "$stage"
mkdir -p "$stage" "$out"
cp packages/npm/package.json packages/npm/index.js packages/npm/index.d.ts \
   packages/npm/README.md LICENSE "$stage/"
npm pkg set --silent --cache "$PWD/build/npm-cache" --prefix "$stage" "version=$version"
for p in linux-x64 linux-arm64 linux-ia32 win32-ia32:win32 win32-x64:win64; do
  [ "$only" = all ] || [ "$p" = linux-x64 ] || continue
  mkdir -p "$stage/prebuilds/${p%%:*}"
  cp build/host-libs/"${p#*:}"/* "$stage/prebuilds/${p%%:*}/"
done
# Packing reads nothing from the registry.
npm pack --silent --cache "$PWD/build/npm-cache" --pack-destination "$PWD/$out" \
    "./$stage" >/dev/null
