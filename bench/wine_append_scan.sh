#!/usr/bin/env bash
# The worst-case append under Wine: 8 rotated reports and an active report of
# about 8 MiB each (lines of about 1 KiB), a batch in none of them, so that
# every report is scanned. tarvix-host.exe, started once, answers append
# requests over a pipe; beside it a small .exe (bench/read_loop_windows.c),
# also started once, reads the same files with a plain ReadFile loop on each
# request. The pairs alternate which side runs first. Prints both medians,
# their ratio and the spread of the per-pair ratios. Beside them, as `cat`
# is run on Linux, the same .exe started for each read (Wine's process start
# included).
# Arguments: [pairs, default 15]. Needs build-wine (the test command makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pairs=${1:-15}
host_exe=${TARVIX_WINE_HOST:-build-wine/tarvix-host.exe}  # another build to compare
[ -f "$host_exe" ] || { echo "$host_exe missing: run scripts/test.sh" >&2; exit 1; }
export WINEPREFIX="$root/build-wine/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d build-wine/bench-XXXXXX)
x86_64-w64-mingw32-gcc-posix -O2 -static -municode -o "$work/read_loop.exe" bench/read_loop_windows.c
cp "$host_exe" "$work/tarvix-host.exe"
echo '{"allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]}' \
  >"$work/native-host.json"
wineserver -p || true
# The first Wine process starts the prefix's services, which keep the
# standard handles they were given: give them none of the ones read below.
wine cmd /c exit </dev/null >/dev/null 2>&1
# The host keeps the prefix's own local application data folder (Wine sets
# it for every process); the reports go into a folder of this run below it.
local_data=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')")
report_dir="TarvixBench/run-$$"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work" "$local_data/$report_dir"; rmdir "$local_data/TarvixBench" 2>/dev/null || true' EXIT
python3 - "$work" "$local_data" "$report_dir" "$pairs" <<'PY'
import datetime, os, statistics, struct, subprocess, sys, time
work, local_data, report_dir, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
caller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
reporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"

def uuid(n):
    return "00000000-0000-4000-8000-%012d" % n

def batch(n, size=1024):
    head = ('{"schemaVersion":1,"batchId":"%s","reporterId":"%s","events":[{"eventId":"%s",'
            '"type":"observation","detail":"' % (uuid(n), reporter, uuid(n + 1)))
    tail = '"}]}'
    return head + "x" * max(0, size - len(head) - len(tail) - 1) + tail

def write_report(path, size, first):
    lines, total, n = [], 0, first
    while total + 1100 < size:
        line = batch(n) + "\n"
        lines.append(line)
        total += len(line)
        n += 2
    with open(path, "w") as f:
        f.write("".join(lines))

def stamp(t):
    return t.strftime("%Y%m%dT%H%M%S") + "%09dZ" % (t.microsecond * 1000)

reports = os.path.join(local_data, report_dir)
os.makedirs(reports)
now = datetime.datetime.now(datetime.timezone.utc)
paths = []
for i in range(8):
    p = os.path.join(reports, "reports.%s.jsonl" % stamp(now - datetime.timedelta(hours=i + 1)))
    write_report(p, 8388608 - 4096, 1000000 * (i + 1))
    paths.append(p)
active = os.path.join(reports, "reports.jsonl")
write_report(active, 8388608 - 128 * 1024, 9000000)
paths.append(active)
total = sum(os.path.getsize(p) for p in paths)

def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")

host = subprocess.Popen(["wine", os.path.join(work, "tarvix-host.exe"), caller],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
floor = subprocess.Popen(["wine", os.path.join(work, "read_loop.exe")] + [windows(p) for p in paths],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)

def read_exact(stream, n):
    data = b""
    while len(data) < n:
        more = stream.read(n - len(data))
        if not more:
            raise SystemExit("the host ended early")
        data += more
    return data

def append(number, text):
    body = ('{"version":2,"id":"0f8fad5b-d9cb-469f-a165-%012d","op":"append",'
            '"reportDirectory":"%s","filename":"reports.jsonl","retentionDays":30,"batch":%s}'
            % (number, report_dir, text)).encode()
    start = time.perf_counter()
    host.stdin.write(struct.pack("<I", len(body)) + body)
    host.stdin.flush()
    (n,) = struct.unpack("<I", read_exact(host.stdout, 4))
    reply = read_exact(host.stdout, n)
    took = time.perf_counter() - start
    if b'"ok":true' not in reply:
        raise SystemExit("append failed: %r" % reply)
    return took

def read_all():
    start = time.perf_counter()
    floor.stdin.write(b"x")
    floor.stdin.flush()
    got = int(floor.stdout.readline())
    took = time.perf_counter() - start
    if got < total:
        raise SystemExit("the read loop read %d of %d bytes" % (got, total))
    return took

def read_spawned():
    start = time.perf_counter()
    out = subprocess.run(["wine", os.path.join(work, "read_loop.exe")] + [windows(p) for p in paths],
                         input=b"x", capture_output=True).stdout
    took = time.perf_counter() - start
    if int(out) < total:
        raise SystemExit("the started read loop read too little")
    return took

append(1, batch(60000000))  # start-up and a first scan
read_all()
host_times, floor_times, spawned_times = [], [], []
for i in range(pairs):
    if i % 2:
        floor_times.append(read_all())
        host_times.append(append(i + 2, batch(60000002 + 2 * i)))
    else:
        host_times.append(append(i + 2, batch(60000002 + 2 * i)))
        floor_times.append(read_all())
    spawned_times.append(read_spawned())
host.stdin.close()
floor.stdin.close()
host.wait()
floor.wait()
ratios = sorted(h / f for h, f in zip(host_times, floor_times))
h, f = statistics.median(host_times), statistics.median(floor_times)
print("worst-case append under Wine: 9 reports, %.1f MiB, %d pairs" % (total / 1048576, pairs))
print("tarvix-host.exe append median %7.1f ms" % (h * 1000))
print("ReadFile loop          median %7.1f ms" % (f * 1000))
print("ratio of medians: %.2f (goal at most 2)" % (h / f))
print("per-pair ratio: min %.2f median %.2f max %.2f" % (ratios[0], ratios[len(ratios) // 2], ratios[-1]))
s = statistics.median(spawned_times)
print("ReadFile loop .exe started for each read: median %.1f ms; host/started %.2f" % (s * 1000, h / s))
PY
