#!/usr/bin/env bash
# Makes the packages of the host languages: the Python wheels, the npm
# package and the NuGet package.
#   scripts/package-hosts.sh        in build/packages, each with the libraries
#                                   of every platform, from the release builds
#                                   that scripts/package.sh made
#   scripts/package-hosts.sh linux  in build/packages-linux, for Linux x86-64
#                                   alone, from the linux preset: no Wine,
#                                   cross compilers or other builds needed
# Each takes its libraries from build/host-libs/<platform>/ (scripts/host-libs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/host-libs.sh "${1:-all}"
scripts/package-python.sh --libs-ready "${1:-all}"
scripts/package-npm.sh --libs-ready "${1:-all}"
scripts/package-nuget.sh --libs-ready "${1:-all}"
