#!/usr/bin/env bash
# Makes the packages of the host languages in build/packages from the
# libraries that scripts/package.sh built: the Python wheels, the npm
# package and the NuGet package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/package-python.sh
scripts/package-npm.sh
