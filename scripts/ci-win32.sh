#!/usr/bin/env bash
# CI for the 32-bit Windows build: installs what it needs, cross-builds every
# deliverable and test with warnings as errors, checks the DLLs' exports and
# imports, and runs the test suite under Wine. Non-interactive: no display
# needed, works as root. Extra arguments go to the configure step
# (e.g. -DOT_ONLY="framework;filters").
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=build/win32
start=$SECONDS
phase_start=$SECONDS
phase() {  # phase NAME: report the time of the phase that just ended
  echo "--- $1: $((SECONDS - phase_start))s"
  phase_start=$SECONDS
}

bash scripts/setup.sh win32
phase "setup"

# OT_ONLY is reset unless given, so that a limited earlier configure does not stick.
cmake --preset win32 -DOT_WERROR=ON -DOT_ONLY= "$@"
cmake --build "$BUILD" -j "$JOBS"
phase "configure and build"

bash scripts/check-win32-exports.sh "$BUILD/plugins"
phase "export check"

# One Wine prefix inside the build folder, created once (the test runner,
# scripts/wine-run.sh, uses the same prefix and lock).
export WINEPREFIX="$PWD/$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
) 9>"$WINEPREFIX.lock"
[ -f "$WINEPREFIX/system.reg" ] || { echo "ci-win32: could not create the Wine prefix" >&2; exit 1; }
phase "Wine prefix"

status=0
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure || status=$?
phase "tests under Wine"
wineserver -k 2>/dev/null || true  # this prefix's server only

echo "ci-win32: total $((SECONDS - start))s, tests $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
exit "$status"
