#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of the build's own
# (TASKDROP_WINEPREFIX, or wineprefix beside the program's folder), made on
# first use.
set -euo pipefail
prog="$1"
shift
prefix="${TASKDROP_WINEPREFIX:-$(cd "$(dirname "$prog")/.." && pwd)/wineprefix}"
# No Mono or Gecko installers, and no menu builder, which would make
# desktop and menu folders in the user's home.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi

# Through wine-start.py, which starts the program once more when Wine itself
# could not start it (without Python, once).
if command -v python3 >/dev/null; then
  exec python3 "$(dirname "$0")/wine-start.py" "$prefix" wine "$prog" "$@"
fi
exec wine "$prog" "$@"
