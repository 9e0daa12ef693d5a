#!/usr/bin/env bash
# Makes the NuGet package build/packages/Taskdrop.<version>.nupkg from the
# libraries in build/host-libs (scripts/package-hosts.sh): the managed wrapper (built with
# mcs) in lib/netstandard2.0 and each library in runtimes/<rid>/native; the
# nuspec's $version$ is the one in VERSION.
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
stage=build/nuget-package
rm -rf "$stage"
mkdir -p "$stage/lib/netstandard2.0" "$out"
# Against the netstandard facade only; its types resolve to mscorlib, which
# every .NET runtime has.
mcs -nologo -warnaserror -optimize -target:library -noconfig \
    -r:/usr/lib/mono/4.5/Facades/netstandard.dll \
    -out:"$stage/lib/netstandard2.0/Taskdrop.dll" packages/nuget/Taskdrop.cs
native() {
  [ "$only" = all ] || [ "$1" = linux-x64 ] || return 0
  mkdir -p "$stage/runtimes/$1/native"; cp "build/host-libs/$2" "$stage/runtimes/$1/native/$3"
}
native win-x86 win32/taskdrop.dll taskdrop.dll
native win-x64 win64/taskdrop.dll taskdrop.dll
# .NET looks up "taskdrop" as libtaskdrop.so in the package's files.
native linux-x64 linux-x64/libtaskdrop.so.1 libtaskdrop.so
native linux-arm64 linux-arm64/libtaskdrop.so.1 libtaskdrop.so
cp packages/nuget/Taskdrop.nuspec "$stage/"
cp LICENSE "$stage/LICENSE.txt"
# nuget keeps its caches under HOME; a scratch one keeps the user's clean.
HOME="$PWD/$stage/home" nuget pack "$stage/Taskdrop.nuspec" -BasePath "$stage" \
    -Properties "version=$version" -OutputDirectory "$out" -NoPackageAnalysis -NonInteractive >"$stage/pack.log" 2>&1 ||
    { cat "$stage/pack.log"; exit 1; }
