#!/usr/bin/env bash
# The host benchmarks: cold start against a minimal C host, status
# throughput and peak memory. Arguments: [cold-start runs] [requests].
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh tarvix-host floor_host host_bench
"$build/bench/host_bench" "$build/tarvix-host" "$build/bench/floor_host" "$@"
