#!/usr/bin/env bash
# A guided sample session with nothing configured: builds the host and the
# diagnostic client, installs both with a manifest into a scratch directory,
# makes a throw-away certificate authority and a local TLS server signed by
# it, then runs the host on status, a probe of that server (directly, and
# through a local tinyproxy when one is installed) and an append, showing
# each request and reply and the stored report line. Everything it starts is
# stopped by its process id on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build tarvix-host tarvix-client >/dev/null

scratch=$(mktemp -d /tmp/tarvix-sample-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

caller="chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
mkdir -p "$scratch/bin" "$scratch/data" "$scratch/pki" "$scratch/empty-certs"
cp build/tarvix-host build/src/client/tarvix-client "$scratch/bin/"
printf '{"name":"tarvix","type":"stdio","allowed_origins":["%s"]}\n' "$caller" \
  >"$scratch/bin/native-host.json"
# The host's whole world: a registry root, a data folder, and a trust store
# holding only the throw-away authority.
export TARVIX_MACHINE_REGISTRY="$scratch/registry" LOCALAPPDATA="$scratch/data"
export SSL_CERT_FILE="$scratch/pki/ca.crt" SSL_CERT_DIR="$scratch/empty-certs"
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY auto_proxy
PATH="$scratch/bin:$PATH"

say "The installation: the host, the client and the host's manifest in one folder"
show "ls $scratch/bin && cat native-host.json"
ls "$scratch/bin"
cat "$scratch/bin/native-host.json"

say "A throw-away certificate authority and a server certificate for localhost"
(
  cd "$scratch/pki"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -subj "/CN=Sample Throw-away CA" \
    -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign \
    2>/dev/null
  openssl req -x509 "${ec[@]}" -keyout leaf.key -out leaf.crt -subj "/CN=localhost" -days 1 \
    -CA ca.crt -CAkey ca.key -addext basicConstraints=CA:FALSE \
    -addext extendedKeyUsage=serverAuth \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
)
openssl x509 -in "$scratch/pki/leaf.crt" -noout -subject -issuer -enddate

say "A local TLS server (openssl s_server) with that certificate"
# Without a trust store of its own it sends exactly the certificate given.
SSL_CERT_FILE=/nonexistent SSL_CERT_DIR=/nonexistent openssl s_server -accept 127.0.0.1:0 \
  -cert "$scratch/pki/leaf.crt" -key "$scratch/pki/leaf.key" -alpn h2,http/1.1 -rev \
  -naccept 1000000 >"$scratch/server.log" 2>&1 </dev/null &
pids+=($!)
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/server.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$scratch/server.log"; exit 1; }
origin="https://localhost:$port"
echo "listening: $origin"

say "Installer mode: create the installation identity"
show "tarvix-host --initialize-device-id"
tarvix-host --initialize-device-id && echo "(exit status $?)"

say "Requests and replies through real pipes, as the browser sends them"
/usr/bin/python3 - "$scratch/bin/tarvix-host" "$caller" "$origin" <<'PY'
import json, struct, subprocess, sys
host, caller, origin = sys.argv[1:4]
requests = [
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "op": "status"},
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-70867728950f", "op": "probe",
     "origin": origin, "allowOrigins": ["https://localhost:*"], "timeoutMs": 5000,
     "route": {"mode": "direct", "allowDirect": True}},
    {"version": 2, "id": "0f8fad5b-d9cb-469f-a165-709000000001", "op": "append",
     "filename": "sample.jsonl", "retentionDays": 7,
     "batch": {"schemaVersion": 1, "batchId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
               "reporterId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
               "events": [{"eventId": "16fd2706-8baf-433b-82eb-8c7fada847da",
                           "type": "observation", "origin": origin}]}},
]
proc = subprocess.Popen([host, caller], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
for r in requests:
    body = json.dumps(r).encode()
    print(f"-> request ({len(body)} bytes after a 4-byte length):")
    print("   " + json.dumps(r, indent=2).replace("\n", "\n   "))
    proc.stdin.write(struct.pack("<I", len(body)) + body)
    proc.stdin.flush()
    (n,) = struct.unpack("<I", proc.stdout.read(4))
    reply = json.loads(proc.stdout.read(n))
    shown = dict(reply)
    # Certificates are long base64 texts: show their beginning here; the
    # client below prints them as a person reads them.
    if "peer" in shown:
        shown["peer"] = [c[:24] + "..." for c in shown["peer"]]
    if "verifiedPaths" in shown:
        shown["verifiedPaths"] = [[c[:24] + "..." for c in p] for p in shown["verifiedPaths"]]
    print(f"<- reply ({n} bytes):")
    print("   " + json.dumps(shown, indent=2).replace("\n", "\n   "))
proc.stdin.close()  # end of input: the host exits
print("exit status:", proc.wait())
PY

say "The stored report line"
show "cat \$LOCALAPPDATA/Tarvix/Reports/sample.jsonl"
cat "$LOCALAPPDATA/Tarvix/Reports/sample.jsonl"

say "The same probe through tarvix-client: the certificate chain as a person reads it"
show "tarvix-client probe $origin --route direct"
tarvix-client probe "$origin" --route direct || true

if command -v tinyproxy >/dev/null; then
  say "Through a local proxy (tinyproxy), route mode \"fixed\""
  mkdir -p "$scratch/proxy"
  for _ in 1 2 3; do
    proxy_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    {
      printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n' "$proxy_port"
      if [ "$(id -u)" -eq 0 ]; then printf 'User nobody\nGroup nogroup\n'; fi
    } >"$scratch/proxy/tinyproxy.conf"
    tinyproxy -d -c "$scratch/proxy/tinyproxy.conf" >"$scratch/proxy/log" 2>&1 </dev/null &
    proxy_pid=$!
    up=""
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then up=1; break; fi
      sleep 0.02
    done
    if [ -n "$up" ]; then pids+=("$proxy_pid"); break; fi
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  done
  if [ -n "${up:-}" ]; then
    show "tarvix-client probe $origin --route fixed --proxy http://127.0.0.1:$proxy_port"
    tarvix-client probe "$origin" --route fixed --proxy "http://127.0.0.1:$proxy_port" || true
    echo
    show "tarvix-client --json probe $origin --route fixed --proxy http://127.0.0.1:$proxy_port"
    tarvix-client --json probe "$origin" --route fixed --proxy "http://127.0.0.1:$proxy_port" \
      | cut -c1-160
    echo "(cut at 160 characters)"
  else
    echo "tinyproxy did not start; see $scratch/proxy/log"
  fi
else
  say "No local proxy installed (tinyproxy): the probe through a proxy is left out"
fi

say "A certificate this machine does not trust: the host's own trust store without the authority"
show "SSL_CERT_FILE=/dev/null tarvix-client probe $origin --route direct"
SSL_CERT_FILE=/dev/null tarvix-client probe "$origin" --route direct && status=0 || status=$?
echo "(exit status $status)"

say "The status through the client"
show "tarvix-client status"
tarvix-client status
