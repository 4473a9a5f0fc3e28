#!/usr/bin/python3
"""A real log shipper reads the reports: rsyslogd with its imfile input
follows the active report of tarvix-host across rotations by rename and
ships every line to a file through omfile; every acknowledged batch must
arrive exactly once.

rsyslogd runs in the foreground as this test's own process, with its own
configuration, work directory (imfile's state files) and pid file; no
system service is used. The host is started once and fed append requests
over a pipe, as the browser does. Rotations are made by the host itself:
before every few appends the active report's modification time is set back
one day, so the next append rotates it (a report last written on an earlier
UTC day is rotated), as a report would be on the first append of a new day.
Resends of batches already stored are mixed in: the host acknowledges them
without writing, and they must not be shipped again.

What it shows: with imfile watching the active report's name (not a pattern
that also matches the rotated names), the lines written just before each
rotation are read from the renamed file and those after it from the new
file, nothing twice. In inotify mode the appends and rotations run
unpaced. In polling mode a poller that finds the name moved twice between
two looks never sees the report in between, so there the test lets it find
each new report before the next rotation (rotations a day or 8 MiB apart
are far slower than a poll); the end of the old report may still be unread
when it is renamed. What it does not show: rotations while rsyslogd is
stopped (imfile then loses the unread end of the old file, as its
documentation says), nor pruning of rotated reports the shipper has not
finished (the host keeps 8).

usage: rsyslog_imfile_test.py HOST_BINARY
Exit 77 (skipped) when rsyslogd is not installed.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

CALLER = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
REPORTER = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
ROTATIONS = 5
APPENDS_PER_FILE = 40
# Generous: a loaded machine may delay rsyslogd's reads a lot; the wait
# ends as soon as everything has arrived.
SHIP_TIMEOUT = 120.0


def uuid(n):
    return "00000000-0000-4000-8000-%012d" % n


def batch(n):
    return {
        "schemaVersion": 1,
        "batchId": uuid(n),
        "reporterId": REPORTER,
        "events": [{"eventId": uuid(n + 500000), "type": "observation", "n": n,
                    "detail": "x" * (n % 97)}],
    }


class Host:
    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe, CALLER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.number = 0

    def append(self, b):
        self.number += 1
        body = json.dumps({"version": 2, "id": "0f8fad5b-d9cb-469f-a165-%012d" % self.number,
                           "op": "append", "filename": "reports.jsonl", "retentionDays": 30,
                           "batch": b}).encode()
        self.proc.stdin.write(struct.pack("<I", len(body)) + body)
        self.proc.stdin.flush()
        head = self.proc.stdout.read(4)
        if len(head) != 4:
            raise SystemExit("the host ended early")
        (size,) = struct.unpack("<I", head)
        reply = json.loads(self.proc.stdout.read(size))
        if not reply.get("ok"):
            raise SystemExit("append refused: %r" % reply)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def start_rsyslogd(root, reports, mode):
    work = os.path.join(root, "rsyslog-" + mode)
    os.makedirs(work)
    out = os.path.join(work, "shipped.log")
    conf = os.path.join(work, "rsyslog.conf")
    pidfile = os.path.join(work, "rsyslogd.pid")
    poll = ' PollingInterval="1"' if mode == "polling" else ""
    with open(conf, "w") as f:
        f.write(f'''global(workDirectory="{work}" maxMessageSize="64k")
module(load="imfile" mode="{mode}"{poll})
template(name="lineOnly" type="string" string="%msg%\\n")
ruleset(name="ship") {{
  action(type="omfile" file="{out}" template="lineOnly" flushOnTXEnd="on")
}}
input(type="imfile" file="{reports}/reports.jsonl" tag="tarvix" ruleset="ship"
      addMetadata="off")
''')
    check = subprocess.run(["rsyslogd", "-N1", "-f", conf], capture_output=True, text=True)
    if check.returncode != 0:
        raise SystemExit("rsyslogd refuses the configuration:\n" + check.stdout + check.stderr)
    log = open(os.path.join(work, "rsyslogd.out"), "w")
    proc = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", pidfile],
                            stdout=log, stderr=subprocess.STDOUT)
    return proc, out, work


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for(predicate, what, proc, timeout=SHIP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc.poll() is not None:
            raise SystemExit("rsyslogd ended early while waiting for " + what)
        if time.monotonic() > deadline:
            raise SystemExit("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def run_mode(exe, root, mode):
    data = os.path.join(root, "data-" + mode)
    reports = os.path.join(data, "Tarvix", "Reports")
    os.makedirs(reports)
    env = {"LOCALAPPDATA": data, "TARVIX_MACHINE_REGISTRY": os.path.join(root, "registry"),
           "PATH": os.environ.get("PATH", "")}
    host = Host(exe, env)
    acked = []
    resends = 0
    n = 1
    # The report exists before rsyslogd starts watching its name, as on a
    # machine where the host has run before: imfile reads it from the start.
    host.append(batch(n))
    acked.append(n)
    rsyslogd, out, work = start_rsyslogd(root, reports, mode)
    try:
        for rotation in range(ROTATIONS + 1):
            for i in range(APPENDS_PER_FILE):
                n += 2
                host.append(batch(n))
                acked.append(n)
                if i == 0 and rotation > 0 and mode == "polling":
                    # A poller that finds the name moved twice since its last
                    # look never sees the report in between: let it find the
                    # new report (its first line shipped) before the next
                    # rotation. The end of the old report may still be unread.
                    first = json.dumps(batch(n), separators=(",", ":"))
                    wait_for(lambda: first in lines_of(out),
                             "the first line after rotation %d" % rotation, rsyslogd)
                if i % 10 == 5:
                    host.append(batch(acked[-3]))  # a resend: acknowledged, not written
                    resends += 1
            if rotation < ROTATIONS:
                # The last write of the active report was yesterday (UTC):
                # the next append rotates it by rename.
                active = os.path.join(reports, "reports.jsonl")
                past = time.time() - 86400
                os.utime(active, (past, past))
        host.close()
        rotated = sorted(f for f in os.listdir(reports)
                         if f.startswith("reports.2") and f.endswith(".jsonl"))
        if len(rotated) != ROTATIONS:
            raise SystemExit("%s: expected %d rotated reports, found %r" %
                             (mode, ROTATIONS, rotated))
        on_disk = []
        for name in rotated[::-1] + ["reports.jsonl"]:
            on_disk += lines_of(os.path.join(reports, name))
        expected_ids = {uuid(k) for k in acked}
        if sorted(json.loads(l)["batchId"] for l in on_disk) != sorted(expected_ids):
            raise SystemExit("%s: the reports do not hold each acknowledged batch once" % mode)

        wait_for(lambda: len(lines_of(out)) >= len(on_disk),
                 "%d lines shipped (%s mode)" % (len(on_disk), mode), rsyslogd)
    finally:
        if rsyslogd.poll() is None:
            os.kill(rsyslogd.pid, signal.SIGTERM)
        rsyslogd.wait(timeout=60)
    shipped = lines_of(out)
    # Stopped: whatever it had read is in the output; nothing more comes.
    ids = [json.loads(l)["batchId"] for l in shipped]
    dupes = sorted({i for i in ids if ids.count(i) > 1})
    missing = sorted(expected_ids - set(ids))
    if dupes or missing or sorted(shipped) != sorted(on_disk):
        with open(os.path.join(work, "rsyslogd.out")) as f:
            sys.stderr.write(f.read())
        raise SystemExit("%s: %d lines shipped for %d stored; duplicated %r; missing %r" %
                         (mode, len(shipped), len(on_disk), dupes[:5], missing[:5]))
    print("%s mode: %d acknowledged batches (%d resends), %d rotations, %d lines shipped, "
          "each once" % (mode, len(acked), resends, ROTATIONS,
                         len(shipped)))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if shutil.which("rsyslogd") is None:
        print("rsyslogd is not installed (scripts/deps.sh installs it)")
        return 77
    root = tempfile.mkdtemp(prefix="tarvix-shipper-")
    try:
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        exe = os.path.join(bindir, "tarvix-host")
        shutil.copy(sys.argv[1], exe)
        with open(os.path.join(bindir, "native-host.json"), "w") as f:
            json.dump({"allowed_origins": [CALLER]}, f)
        for mode in ("inotify", "polling"):
            run_mode(exe, root, mode)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
