#!/usr/bin/env bash
# The JSON mapping: ours against protobuf's JSON utilities in one run, on the
# three fixtures of bench/fixtures/. Prints the benchmark table, then for each
# fixture and direction the speed ratio (protobuf CPU time / our CPU time;
# CPU time, so that other load on the machine distorts it least).
# Each benchmark runs REPS times; the ratios use the medians.
# Settings (environment): BUILD (build), MIN_TIME (0.5 seconds per run), REPS (5).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
MIN_TIME=${MIN_TIME:-0.5}
REPS=${REPS:-5}
bin=$BUILD/bench/json_bench
[ -x "$bin" ] || { echo "run-json: build $bin first (ninja -C $BUILD json_bench)" >&2; exit 1; }
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$bin" --benchmark_min_time="$MIN_TIME" --benchmark_repetitions="$REPS" \
       --benchmark_report_aggregates_only=true --benchmark_format=console \
       --benchmark_out="$csv" --benchmark_out_format=csv
echo
echo "ratio = protobuf CPU time / our CPU time (higher is better for us)"
awk -F, '
  /^"BM_.*_median"/ {
    gsub(/"/, "", $1); sub(/_median$/, "", $1); split($1, p, "/"); key = p[1] "/" p[2]; t[key "/" p[3]] = $4
    if (!(key in seen)) { seen[key] = 1; order[n++] = key }
  }
  END {
    for (i = 0; i < n; i++) {
      k = order[i]
      if (t[k "/ours"] > 0) printf "%-22s %6.1fx\n", k, t[k "/protobuf"] / t[k "/ours"]
    }
  }' "$csv"
