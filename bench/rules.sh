#!/usr/bin/env bash
# A probe's admission work at the limit: 512 scopes validated and an origin
# matched that only the last one covers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh bench_rules
"$build/bench/bench_rules" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
