#!/usr/bin/env bash
# Report lock fairness under load: 16 hosts with 8 appends in flight each on
# one report at full retention, through the optimised host. Arguments are
# passed to bench/lock_fairness.py (--hosts, --in-flight, --rounds, --mib).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh tarvix-host
python3 bench/lock_fairness.py "$build/tarvix-host" "$@"
