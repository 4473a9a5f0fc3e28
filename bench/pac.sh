#!/usr/bin/env bash
# PAC route resolution through the helper process with a typical 50-line
# script served on loopback, one at a time and four at once, beside its
# parts (helper start, fetch, evaluation) and the helper's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh bench_pac
"$build/bench/bench_pac" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
