#!/usr/bin/env bash
# The demo: shows every built deliverable with othost info.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
plugins=("$build"/plugins/*.so)
[ ${#plugins[@]} -gt 0 ] || { echo "no deliverables built in $build/plugins" >&2; exit 1; }
"$build/othost" info "${plugins[@]}"
