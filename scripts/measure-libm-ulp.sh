#!/usr/bin/env bash
# Measures how far the Windows C runtime (under Wine) and glibc differ in the
# two library functions whose results reach the deliverables' samples:
# sideband's tan (every float frequency between its clamps, at five sample
# rates) and tempopitch's log10 (every STRIDE-th positive float time, in
# seconds and milliseconds). Prints, per sweep, how many double results
# differ, by how many units in the last place at most, and for how many
# inputs the float values that the modules keep differ.
# Usage: scripts/measure-libm-ulp.sh [LOG10_STRIDE]   (default 1: every float;
# a full run takes some minutes). Needs built release and win32 presets.
set -euo pipefail
cd "$(dirname "$0")/.."

stride=${1:-1}
native=build/release/tests/guard/libm_probe
windows=build/win32/tests/guard/libm_probe.exe
for p in "$native" "$windows"; do
  [ -x "$p" ] || [ -f "$p" ] || { echo "measure-libm-ulp: build $p first (target libm_probe)" >&2; exit 2; }
done
export WINEPREFIX=${WINEPREFIX:-$PWD/build/win32/wineprefix}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

echo "glibc $(ldd --version | head -1 | awk '{print $NF}') against $(wine --version) msvcrt.dll"
scripts/wine-run.sh "$windows" emit tan | "$native" compare tan
scripts/wine-run.sh "$windows" emit log10 "$stride" | "$native" compare log10 "$stride"
