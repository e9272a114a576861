#!/usr/bin/env bash
# The demo: renders a short loop with a source patch, then plays it through
# the deliverables in examples/demo.json into build/demo.wav, printing the
# watched values and the render report.
# Usage: scripts/demo.sh BUILD_FOLDER   (e.g. build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
othost="$build/othost"
[ -x "$othost" ] || { echo "demo: no othost in $build (build first: make build)" >&2; exit 1; }
mkdir -p build

# The texts that the text array selects by beat; rewritten on every run,
# since the module saves its file when it closes.
printf '%s;\r\n' "(silence)" "one" "two" "three" "four" "five" "six" "seven" > build/demo-texts.txt

echo "== the loop: examples/loop.json -> build/demo-loop.wav"
"$othost" render examples/loop.json -o build/demo-loop.wav --plugins "$build/plugins" --quiet
echo
echo "== the demo: examples/demo.json -> build/demo.wav"
"$othost" render examples/demo.json -o build/demo.wav --plugins "$build/plugins"
