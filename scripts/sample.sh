#!/usr/bin/env bash
# A sample session: builds the host, installs it with a manifest into a
# scratch directory, creates the installation identity, then sends a status
# request, an unsupported one and an append through real pipes, prints the
# replies and the stored report line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build tarvix-host >/dev/null

scratch=$(mktemp -d /tmp/tarvix-sample-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
caller="chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
mkdir -p "$scratch/bin" "$scratch/data"
cp build/tarvix-host "$scratch/bin/"
printf '{"name":"tarvix","type":"stdio","allowed_origins":["%s"]}\n' "$caller" \
  >"$scratch/bin/native-host.json"
export TARVIX_MACHINE_REGISTRY="$scratch/registry" LOCALAPPDATA="$scratch/data"

echo "\$ tarvix-host --initialize-device-id"
"$scratch/bin/tarvix-host" --initialize-device-id && echo "(exit status $?)"

python3 - "$scratch/bin/tarvix-host" "$caller" <<'PY'
import json, struct, subprocess, sys
host, caller = sys.argv[1], sys.argv[2]
requests = [
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "op": "status"},
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-70867728950f", "op": "Status"},
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-709000000001", "op": "append",
     "filename": "sample.jsonl", "retentionDays": 7,
     "batch": {"schemaVersion": 1, "batchId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
               "reporterId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
               "events": [{"eventId": "16fd2706-8baf-433b-82eb-8c7fada847da",
                           "type": "observation", "origin": "https://intranet.example"}]}},
]
data = b"".join(struct.pack("<I", len(b)) + b for b in (json.dumps(r).encode() for r in requests))
for r in requests:
    print("-> request:", json.dumps(r))
proc = subprocess.run([host, caller], input=data, capture_output=True)
out = proc.stdout
while out:
    (n,) = struct.unpack("<I", out[:4])
    print("<- reply:", json.dumps(json.loads(out[4:4 + n]), indent=2))
    out = out[4 + n:]
print("exit status:", proc.returncode, "stderr:", repr(proc.stderr.decode()))
PY

echo "\$ cat \$LOCALAPPDATA/Tarvix/Reports/sample.jsonl"
cat "$LOCALAPPDATA/Tarvix/Reports/sample.jsonl"
