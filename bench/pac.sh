#!/usr/bin/env bash
# PAC route resolution through the helper process with a typical 50-line
# script served on loopback, one at a time and four at once, beside its
# parts (helper start, fetch, evaluation) and the helper's peak memory; then
# PAC-routed probes through the built host beside direct probes of the same
# server in the same run, the host's first evaluation (helper start
# included), and the idle helpers' resident memory a few seconds after the
# last probe. Arguments go to the through-the-host run:
# [pairs] [probes] [starts] [idle seconds].
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh bench_pac pac_host_bench tarvix-host tarvix-pac
"$build/bench/bench_pac" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
"$build/bench/pac_host_bench" "$build/tarvix-host" "$build/tarvix-pac" "$@"
