#!/usr/bin/env python3
"""Report lock fairness under load, through the real host over pipes.

  lock_fairness.py HOST [--hosts 16] [--in-flight 8] [--rounds 3] [--mib 8]

Fills a scratch data folder with one report at full retention (8 rotated
reports and an active one of about MIB MiB each, all of today), starts HOSTS
host processes and lets each send rounds of IN_FLIGHT appends of new batches
at once, waiting for a round's replies before the next (a busy reply is sent
again). Prints how many appends timed out on the report lock, the latency
percentiles, and checks that every acknowledged batch is stored exactly once.
"""
import argparse
import datetime
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

CALLER = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
REPORTER = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
NAME = "reports.jsonl"


def uuid(n, prefix="00000000-0000-4000-8000-"):
    return "%s%012d" % (prefix, n)


def batch(n, pad=0):
    return {
        "schemaVersion": 1,
        "batchId": uuid(n),
        "reporterId": REPORTER,
        "events": [{"eventId": uuid(n, "11111111-0000-4000-8000-"), "type": "observation",
                    "data": {"n": n, "pad": "x" * pad}}],
    }


def line(n, pad=0):
    return json.dumps(batch(n, pad), separators=(",", ":")) + "\n"


def stamp(t):
    return t.strftime("%Y%m%dT%H%M%S") + "%09dZ" % (t.microsecond * 1000)


def fill(reports, mib):
    os.makedirs(reports)
    now = datetime.datetime.now(datetime.timezone.utc)
    n = 10_000_000
    names = [NAME] + ["reports.%s.jsonl" % stamp(now - datetime.timedelta(seconds=i + 1))
                      for i in range(8)]
    for name in names:
        chunk = []
        size = 0
        target = mib * 1024 * 1024 - 64 * 1024  # room for the appends: no rotation
        with open(os.path.join(reports, name), "w") as f:
            while size < target:
                text = line(n, 120)
                n += 1
                chunk.append(text)
                size += len(text)
                if len(chunk) == 4096:
                    f.write("".join(chunk))
                    chunk = []
            f.write("".join(chunk))


def frame(body):
    data = json.dumps(body, separators=(",", ":")).encode()
    return struct.pack("<I", len(data)) + data


def read_frame(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack("<I", header)
    return json.loads(stream.read(n))


def run_host(exe, env, first, rounds, in_flight, results):
    proc = subprocess.Popen([exe, CALLER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env)
    for r in range(rounds):
        pending = list(range(first + r * in_flight, first + (r + 1) * in_flight))
        while pending:
            sent = {}
            for n in pending:
                rid = "0f8fad5b-d9cb-469f-a165-%012d" % n
                sent[rid] = (n, time.monotonic())
                proc.stdin.write(frame({"version": 2, "id": rid, "op": "append",
                                        "filename": NAME, "retentionDays": 7,
                                        "batch": batch(n)}))
            proc.stdin.flush()
            again = []
            for _ in pending:
                reply = read_frame(proc.stdout)
                if reply is None:
                    raise SystemExit("host ended early")
                n, start = sent[reply["id"]]
                if reply.get("gap") == "native_capacity":
                    again.append(n)
                    continue
                results.append((n, reply.get("ok", False), reply.get("message", ""),
                                time.monotonic() - start))
            pending = again
    proc.stdin.close()
    proc.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("--hosts", type=int, default=16)
    p.add_argument("--in-flight", type=int, default=8)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--mib", type=int, default=8)
    a = p.parse_args()

    scratch = tempfile.mkdtemp(prefix="tarvix-fairness-")
    try:
        bindir = os.path.join(scratch, "bin")
        os.makedirs(bindir)
        exe = os.path.join(bindir, "tarvix-host")
        shutil.copy(a.host, exe)
        with open(os.path.join(bindir, "native-host.json"), "w") as f:
            json.dump({"allowed_origins": [CALLER]}, f)
        data = os.path.join(scratch, "data")
        reports = os.path.join(data, "Tarvix", "Reports")
        fill(reports, a.mib)
        total = sum(os.path.getsize(os.path.join(reports, x)) for x in os.listdir(reports))
        env = {"PATH": os.environ.get("PATH", ""), "LOCALAPPDATA": data,
               "TARVIX_MACHINE_REGISTRY": os.path.join(scratch, "registry")}

        results = []
        threads = [threading.Thread(target=run_host,
                                    args=(exe, env, 1 + h * a.rounds * a.in_flight, a.rounds,
                                          a.in_flight, results))
                   for h in range(a.hosts)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start

        stored = {}
        for name in os.listdir(reports):
            if not name.endswith(".jsonl"):
                continue
            with open(os.path.join(reports, name)) as f:
                for text in f:
                    n = json.loads(text)["events"][0]["data"]["n"]
                    if n < 10_000_000:
                        stored[n] = stored.get(n, 0) + 1
        acked = [r[0] for r in results if r[1]]
        lost = [n for n in acked if stored.get(n, 0) != 1]
        twice = [n for n, c in stored.items() if c > 1]
        messages = {}
        for r in results:
            if not r[1]:
                messages[r[2]] = messages.get(r[2], 0) + 1
        lat = sorted(r[3] for r in results)
        pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        timed_out = messages.get("report lock timed out", 0)
        print("load: %d hosts x %d in flight x %d rounds, report of %.1f MiB (8 rotated + active)"
              % (a.hosts, a.in_flight, a.rounds, total / 1048576))
        print("appends: %d, ok %d, timed out %d (%.1f%%), other failures %s"
              % (len(results), len(acked), timed_out, 100.0 * timed_out / len(results),
                 {k: v for k, v in messages.items() if k != "report lock timed out"}))
        print("latency s: p50 %.2f p90 %.2f p99 %.2f max %.2f; wall %.1f s"
              % (pct(0.5), pct(0.9), pct(0.99), lat[-1], elapsed))
        print("acknowledged but not stored exactly once: %d; stored twice: %d"
              % (len(lost), len(twice)))
        return 0 if not lost and not twice else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
