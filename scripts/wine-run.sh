#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine: the emulator of the win32
# build, used by CTest for every test program.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
# The Wine prefix is $WINEPREFIX, or wineprefix/ in the build folder that holds
# the program (the folder with CMakeCache.txt). It is created once, under a
# lock, so that tests started in parallel do not race to create it. Works with
# no display and as root.
set -euo pipefail

program=$1
shift

if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$(cd "$(dirname "$program")" && pwd)
  export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}  # no Mono/Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
) 9>"$WINEPREFIX.lock"

exec wine "$program" "$@"
