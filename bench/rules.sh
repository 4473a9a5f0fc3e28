#!/usr/bin/env bash
# Builds the rules benchmark optimised and runs it: a probe's admission work
# at the limit (512 scopes validated, an origin matched that only the last
# one covers).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_BENCH=ON -DTARVIX_TESTS=OFF \
  >/dev/null
ninja -C "$build" bench_rules >/dev/null
"$build/bench/bench_rules" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
