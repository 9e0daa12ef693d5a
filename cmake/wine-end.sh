#!/usr/bin/env bash
# Ends the Wine server of a prefix and removes the folder that held its
# socket and lock: Debian's Wine makes one per prefix,
# /tmp/wine-XXXXXX/server-DEVICE-INODE, and leaves it behind.
#
#   wine-end.sh PREFIX
set -u
prefix="$1"
[ -d "$prefix" ] || exit 0
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
name="server-$(stat -c %D "$prefix")-$(printf %x "$(stat -c %i "$prefix")")"
for dir in /tmp/wine-*/"$name" "${TMPDIR:-/tmp}"/wine-*/"$name"; do
  [ -d "$dir" ] || continue
  rm -rf "$dir"
  rmdir "$(dirname "$dir")" 2>/dev/null || true
done
exit 0
