#!/usr/bin/env bash
# Builds and runs the host benchmarks (optimised build, no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_BENCH=ON \
  -DTARVIX_TESTS=OFF >/dev/null
ninja -C build-bench tarvix-host floor_host host_bench >/dev/null
build-bench/bench/host_bench build-bench/tarvix-host build-bench/bench/floor_host "$@"
