#!/usr/bin/env bash
# Redraws docs/gallery/*.png from measurements on the built libraries: the
# resonator's response, sideband's seven modes and the demo's render view.
# Usage: scripts/gallery.sh BUILD_FOLDER   (e.g. build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
othost="$build/othost"
[ -x "$othost" ] || { echo "gallery: no othost in $build (build first: make build)" >&2; exit 1; }
mkdir -p docs/gallery
bash scripts/demo.sh "$build" >/dev/null  # the demo's loop and texts
"$othost" plot response resonator --set Pitch=3 --set Resonance=2,6,10 -o docs/gallery/resonator.png
"$othost" plot response sideband --set Freq1=3 --set Freq2=5 --set Resonance=6 --grid Mode \
  -o docs/gallery/sideband.png
printf '%s;\r\n' "(silence)" "one" "two" "three" "four" "five" "six" "seven" > build/demo-texts.txt
"$othost" plot render examples/demo.json --plugins "$build/plugins" -o docs/gallery/demo.png
