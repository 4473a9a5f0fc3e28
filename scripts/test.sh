#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the generated
# Unicode tables and the formatting, builds and runs every test, runs them
# again under AddressSanitizer and UndefinedBehaviorSanitizer, cross-compiles
# the portable logic for Windows, builds the Windows program and tests with
# mingw-w64 and runs them under Wine, and runs every fuzz target for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TARVIX_FUZZ_SECONDS:-15}

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
scripts/deps.sh

step "generated Unicode tables match the Unicode data files"
python3 tools/gen_unicode_tables.py --check

step "formatting"
mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v '^src/unicode/unicode_tables.cc$')
clang-format --dry-run --Werror "${sources[@]}"

step "build (Release, warnings as errors) and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_WERROR=ON >/dev/null
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=ON -DTARVIX_WERROR=ON >/dev/null
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600)

step "portable logic cross-compiled for Windows (mingw-w64)"
cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTARVIX_LOGIC_ONLY=ON -DTARVIX_TESTS=OFF -DTARVIX_WERROR=ON >/dev/null
ninja -C build-mingw tarvix_logic

step "Windows build (mingw-w64) and tests under Wine"
cmake -S . -B build-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARVIX_WERROR=ON >/dev/null
ninja -C build-wine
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
python3 -u tests/e2e/serve_pac_files.py "$pac_root" >"$pac_root.port" &
pac_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$pac_root.port" && break; sleep 0.1; done
export TARVIX_TEST_PAC_PORT; TARVIX_TEST_PAC_PORT=$(awk '/^PORT /{print $2}' "$pac_root.port")
export TARVIX_TEST_PAC_ROOT; TARVIX_TEST_PAC_ROOT=$(winepath -w "$pac_root")
(cd build-wine && TARVIX_TLS_PEERS="$peers_file" ctest --output-on-failure -j "$jobs" --timeout 300)
echo "-- skipped under Wine, with the reasons:"
grep -hE -A1 ': Skipped$' build-wine/Testing/Temporary/LastTest.log | grep -vE ': Skipped$|^--$' |
  sort | uniq -c || true
grep -hE '^\[ SKIPPED  \] case' build-wine/Testing/Temporary/LastTest.log | sort -u || true
stop_wine
wineserver -w
trap - EXIT

step "fuzz targets, ${fuzz_seconds}s each, under the sanitizers"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIX_FUZZ=ON -DTARVIX_SANITIZE=ON -DTARVIX_WERROR=ON -DTARVIX_TESTS=OFF >/dev/null
ninja -C build-fuzz
shopt -s nullglob
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
  log="build-fuzz/$name.log"
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" \
    >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed" >&2
    exit 1
  fi
  echo "-- $name: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs"
done

step "all tests passed"
