#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`) and runs them side by side for
# a fixed time each. Fails when any target finds a crash, a hang, a leak, a
# sanitizer report or a broken check; the input is left in
# build/fuzz/artifacts/<target>/ and belongs in fuzz/regressions/<target>/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]    (SECONDS: 25 unless given)
#
# The mutations start from a fixed seed (OT_FUZZ_SEED, 1 unless set), so a
# run from the same corpus retraces the same inputs; set another seed, or 0
# for a new one each time, to search further.
set -uo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
esac
seconds=${1:-25}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_diskvoice fuzz_text_store fuzz_messages fuzz_patch)
build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)

mkdir -p "$build"
if ! { cmake --preset fuzz -DOT_WERROR=ON && cmake --build "$build" -j "$jobs" --target fuzz_all; } >"$build/../fuzz-build.log" 2>&1; then
  tail -40 "$build/../fuzz-build.log"
  exit 1
fi

pids=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  # The corpus grows across local runs; seeds and regressions are read too.
  "$build/fuzz/$t" "$corpus" "$build/fuzz/seeds/$t" fuzz/regressions/$t \
    -seed="${OT_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$t.log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$t.log")
  cov=$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+')
  if [ "$rc" -eq 0 ]; then
    echo "$t: ${runs:-?} runs in ${seconds}s (${rate:-?}/s), $cov"
  else
    failed=$((failed + 1))
    echo "$t: FINDING (exit $rc); log: $build/$t.log"
    grep -E 'ERROR|runtime error|check failed|Test unit written' "$build/$t.log" | head -5 | sed 's/^/  /'
  fi
done
[ "$failed" -eq 0 ]
