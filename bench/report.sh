#!/usr/bin/env bash
# Builds the report benchmarks optimised and runs them on the disk of DIR
# (default: a scratch directory inside the build directory of this tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_BENCH=ON -DTARVIX_TESTS=OFF \
  >/dev/null
ninja -C "$build" bench_report >/dev/null
"$build/bench/bench_report" "${1:-$build/report-bench-scratch}"
