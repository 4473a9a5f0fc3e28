#!/usr/bin/env bash
# Cold start under Wine: tarvix-host.exe answering one status request against
# a minimal C .exe that answers one fixed frame (bench/floor_host.c),
# both built with mingw-w64 -posix, static. Prints the medians and their
# ratio. Argument: [runs per program, default 41]. Needs build-wine (the test
# command makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-41}
host_exe=${TARVIX_WINE_HOST:-build-wine/tarvix-host.exe}  # another build to compare
[ -f "$host_exe" ] || { echo "$host_exe missing: run scripts/test.sh" >&2; exit 1; }
work=$(mktemp -d build-wine/bench-XXXXXX)
x86_64-w64-mingw32-gcc-posix -O2 -static -o "$work/floor_host.exe" bench/floor_host.c
cp "$host_exe" "$work/tarvix-host.exe"
echo '{"allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]}' \
  >"$work/native-host.json"
export WINEPREFIX="$root/build-wine/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p || true
# The first Wine process starts the prefix's services, which keep the
# standard handles they were given: give them none of the ones read below.
wine cmd /c exit </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - "$work" "$runs" <<'PY'
import statistics, struct, subprocess, sys, time
work, runs = sys.argv[1], int(sys.argv[2])
body = b'{"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","op":"status"}'
frame = struct.pack("<I", len(body)) + body
caller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
def once(exe):
    start = time.perf_counter()
    out = subprocess.run(["wine", f"{work}/{exe}", caller], input=frame, capture_output=True).stdout
    took = time.perf_counter() - start
    assert len(out) > 4 and b'"ok":true' in out, (exe, out)
    return took
for exe in ("floor_host.exe", "tarvix-host.exe"):  # warm the file cache
    once(exe)
times = {"floor_host.exe": [], "tarvix-host.exe": []}
for _ in range(runs):  # interleaved, so drift hits both alike
    for exe in times:
        times[exe].append(once(exe))
floor = statistics.median(times["floor_host.exe"])
host = statistics.median(times["tarvix-host.exe"])
print(f"runs per program: {runs}")
print(f"floor_host.exe  median {floor * 1000:.1f} ms")
print(f"tarvix-host.exe median {host * 1000:.1f} ms")
print(f"ratio of medians: {host / floor:.2f} (goal at most 1.5)")
PY
