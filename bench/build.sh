#!/usr/bin/env bash
# Builds the named benchmark targets optimised, without tests, into
# $TARVIX_BENCH_BUILD (default build-bench), after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_BENCH=ON -DTARVIX_TESTS=OFF \
  >/dev/null
ninja -C "$build" -j "${TARVIX_BENCH_JOBS:-4}" "$@" >/dev/null
