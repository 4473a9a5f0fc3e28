#!/usr/bin/env bash
# The Windows build (mingw-w64) and its tests under Wine: the unit, contract
# and process-level tests in a few Wine processes (shards of tarvix_tests),
# the installer, package and signing tests beside them. Needs the TLS servers
# of the Linux build (build/tests/tarvix_tls_peers), which it builds if they
# are missing. scripts/test.sh runs this as its "wine" stage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

cmake -S . -B build-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARVIX_WERROR=ON >/dev/null
ninja -C build-wine
# The Linux side's servers: the same configuration as the Release stage, so
# that a whole run builds them once.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_WERROR=ON >/dev/null
ninja -C build tarvix_tls_peers

# One prefix per build folder, made once; one persistent server for the run,
# so that no test waits for a server to linger and exit.
export WINEPREFIX="$root/build-wine/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p || true  # 2: a server already runs
# A crash must end with its status, not in the debugger (exit status 0).
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /t REG_SZ /d '' /f >/dev/null 2>&1
wine winecfg /v win10 >/dev/null 2>&1
# TLS servers and proxies for the Windows network and probe tests, started
# on this side (Wine processes reach the same loopback); the tests find them
# through the file named in TARVIX_TLS_PEERS and add the test authority to
# the prefix's ROOT store, from which it is removed again below.
peers_dir="$root/build-wine/tls-peers"
peers_file="$root/build-wine/tls-peers.txt"
rm -rf "$peers_dir" "$peers_file"
mkdir -p "$peers_dir"
build/tests/tarvix_tls_peers "$peers_dir" "$peers_file" >"$peers_dir.log" 2>&1 &
peers_pid=$!
ca_sha1=
pac_pid=
pac_root=
stop_wine() {
  kill "$peers_pid" 2>/dev/null || true
  wait "$peers_pid" 2>/dev/null || true
  if [ -n "$pac_pid" ]; then
    kill "$pac_pid" 2>/dev/null || true
    wait "$pac_pid" 2>/dev/null || true
  fi
  [ -z "$pac_root" ] || rm -rf "$pac_root" "$pac_root.port"
  pac_pid=
  pac_root=
  # Deleting through the certificate API keeps a system root under Wine.
  if [ -n "$ca_sha1" ]; then
    wine reg delete "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$ca_sha1" \
      /f >/dev/null 2>&1 || true
  fi
  ca_sha1=
  wineserver -k 2>/dev/null || true
}
trap stop_wine EXIT
for _ in $(seq 1 300); do
  [ -f "$peers_file" ] || ! kill -0 "$peers_pid" 2>/dev/null && break
  sleep 0.1
done
if [ ! -f "$peers_file" ]; then
  cat "$peers_dir.log"
  echo "the TLS servers for the Wine tests did not start" >&2
  exit 1
fi
ca_sha1=$(openssl x509 -inform DER -in "$peers_dir/ca.der" -noout -fingerprint -sha1 |
  sed 's/.*=//; s/://g')
# PAC scripts for the WinHTTP tests: one server on loopback for the run,
# serving a folder the tests write into (as a Windows path).
pac_root=$(mktemp -d /tmp/tarvix-wine-pac-XXXXXX)
python3 -u tests/e2e/harness/serve_pac_files.py "$pac_root" >"$pac_root.port" &
pac_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$pac_root.port" && break; sleep 0.1; done
export TARVIX_TEST_PAC_PORT; TARVIX_TEST_PAC_PORT=$(awk '/^PORT /{print $2}' "$pac_root.port")
export TARVIX_TEST_PAC_ROOT; TARVIX_TEST_PAC_ROOT=$(winepath -w "$pac_root")
if [ -z "$TARVIX_TEST_PAC_PORT" ]; then
  echo "the PAC script server for the Wine tests did not start" >&2
  exit 1
fi
export TARVIX_TLS_PEERS="$peers_file"

status=0
(cd build-wine && ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
log=build-wine/Testing/Temporary/LastTest.log

# Each shard is one ctest test: name every GoogleTest test that failed, and
# the one a shard was running when it crashed or ran out of time.
summary=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { shard = $3; running = ""; ended = 0 }
  $1 == "[" && $2 == "RUN" && $3 == "]" { running = $4 }
  $1 == "[" && ($2 == "OK" || $2 == "SKIPPED") && $3 == "]" && $4 == running { running = "" }
  $1 == "[" && $2 == "FAILED" && $3 == "]" && $4 == running {
    print "-- failed: " $4 " (" shard ")"; running = ""
  }
  /^\[==========\] .* ran\./ { ended = 1 }
  /^<end of output>$/ {
    if (running != "") {
      print "-- did not finish (crashed or timed out): " running " (" shard ")"
    } else if (shard ~ /^tarvix_tests_/ && !ended) {
      print "-- " shard ": its tests finished but the process did not end (crashed or timed out)"
    }
    running = ""
  }' "$log")
echo "-- skipped under Wine, with the reasons:"
grep -hE -A1 ': Skipped$' "$log" | grep -vE ': Skipped$|^--$' | sort | uniq -c || true
grep -hE '^\[ SKIPPED  \] case' "$log" | sort -u || true
if [ -n "$summary" ]; then
  echo "$summary"
fi
if [ "$status" -ne 0 ] || [ -n "$summary" ]; then
  echo "Windows tests under Wine failed" >&2
  exit 1
fi
stop_wine
wineserver -w
trap - EXIT
