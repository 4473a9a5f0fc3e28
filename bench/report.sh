#!/usr/bin/env bash
# The report benchmarks, run on the disk of DIR (default: a scratch
# directory inside the benchmark build directory). The worst case also runs
# through the built host over a pipe.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh bench_report tarvix-host
"$build/bench/bench_report" "${1:-$build/report-bench-scratch}" "$build/tarvix-host"
