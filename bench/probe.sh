#!/usr/bin/env bash
# Probe overhead: probes through the built host against bare OpenSSL
# handshakes with the same client settings, one at a time and 8 at a time,
# to a TLS 1.3 server on loopback. Arguments: [pairs] [probes] [in-flight].
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVIX_BENCH_BUILD:-build-bench}
bench/build.sh tarvix-host probe_bench
"$build/bench/probe_bench" "$build/tarvix-host" "$@"
