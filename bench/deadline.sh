#!/usr/bin/env bash
# How late probes of a silent server answer past their deadline: 8 at a time,
# quiet and beside twice as many busy processes as cores, one host for all
# rounds and a fresh host per round. Arguments: [rounds] [timeoutMs].
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh tarvix-host deadline_bench
"$build/bench/deadline_bench" "${TARVIX_DEADLINE_HOST:-$build/tarvix-host}" "$@"
