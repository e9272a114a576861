#!/usr/bin/env bash
# Runs every benchmark program of a build with repetitions, keeps each one's
# JSON results beside it and prints one table of the ratios against their
# targets (medians of the repetitions).
# Usage: scripts/bench.sh BUILD_FOLDER   (e.g. build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out="$build/bench/results"
mkdir -p "$out"
reps=${OT_BENCH_REPETITIONS:-5}
found=0
for b in "$build"/bench/*_bench; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    found=1
    name=$(basename "$b")
    echo "== $name" >&2
    # Single-threaded programs; OT_BENCH_CPU pins them to one core.
    pin=()
    [ -n "${OT_BENCH_CPU:-}" ] && pin=(taskset -c "$OT_BENCH_CPU")
    "${pin[@]}" "$b" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json >&2
done
[ "$found" = 1 ] || { echo "bench: no benchmark programs in $build/bench" >&2; exit 1; }
python3 scripts/bench_summary.py "$out"
