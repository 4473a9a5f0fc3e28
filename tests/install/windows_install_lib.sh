# Shared by the Windows installers' tests under Wine (sourced): the names
# they check, failure reports, reading the registry, the two manifests and
# the installation identity, and asking an installed host for its status.
# The functions use $tmp, the calling test's temporary folder.
python=/usr/bin/python3  # the system's: a version manager's shim costs 0.3 s a start
[ -x "$python" ] || python=python3

name=com.tarvix.host
vendors=('Google\Chrome' 'Microsoft\Edge' 'Chromium')
identity_key='HKLM\SOFTWARE\Tarvix'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }

# The value of a registry key (default value, or VALUE), read through an
# export so that any letters come back as they were stored; empty when the
# key or value is not there.
reg_value() {  # KEY [VALUE]
  rm -f "$tmp/value.reg"
  wine reg export "$1" "$tmp/value.reg" /reg:64 /y >/dev/null 2>&1 || return 0
  local name='@'
  [ -z "${2:-}" ] || name="\"$2\""
  iconv -f UTF-16 -t UTF-8 "$tmp/value.reg" | tr -d '\r' |
    sed -n "s/^$name=\"\(.*\)\"\$/\1/p" | sed 's/\\\\/\\/g'
}

# Checks the two manifests in a folder (a Linux path) for a list of ids and
# the manifest's "path" value.
check_manifests() {  # DIR PATH_VALUE ID...
  "$python" - "$@" <<'PY'
import json, sys
folder, path, ids = sys.argv[1], sys.argv[2], sys.argv[3:]
origins = ["chrome-extension://%s/" % i for i in ids]
def load(file):
    raw = open(folder + "/" + file, "rb").read()
    if raw.startswith(b"\xef\xbb\xbf"):
        sys.exit("%s starts with a byte order mark" % file)
    return json.loads(raw.decode("utf-8"))
want = {"name": "com.tarvix.host", "allowed_origins": origins}
got = load("native-host.json")
if got != want:
    sys.exit("native-host.json: got %r, want %r" % (got, want))
want = {"name": "com.tarvix.host", "description": "Tarvix native host", "path": path,
        "type": "stdio", "allowed_origins": origins}
got = load("com.tarvix.host.json")
if got != want:
    sys.exit("com.tarvix.host.json: got %r, want %r" % (got, want))
PY
}

# Every registration in HIVE names MANIFEST (empty: there is none).
check_registrations() {  # HIVE MANIFEST
  local vendor
  for vendor in "${vendors[@]}"; do
    expect_eq "$(reg_value "$1\\Software\\$vendor\\NativeMessagingHosts\\$name")" "$2" \
      "$1 registration for $vendor"
  done
}

installation_id() { reg_value "$identity_key" InstallationId; }

# Runs an installed host for a caller with one status request; prints its
# exit status, standard error, and the deviceId of its one reply (or
# "no reply").
ask_status() {  # EXE ID
  "$python" - "$1" "chrome-extension://$2/" <<'PY'
import json, struct, subprocess, sys
body = b'{"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","op":"status"}'
run = subprocess.run(["wine", sys.argv[1], sys.argv[2]], input=struct.pack("<I", len(body)) + body,
                     capture_output=True, timeout=60)
out = run.stdout
reply = "no reply"
if len(out) >= 4:
    n = struct.unpack("<I", out[:4])[0]
    got = json.loads(out[4:4 + n])
    if len(out) != 4 + n or not got.get("ok"):
        sys.exit("unexpected reply: %r" % out)
    reply = got.get("deviceId", "no deviceId")
print(run.returncode, run.stderr.decode().strip(), reply, sep="|")
PY
}

# Waits for the mutex holder (its input closed) to end; one that never
# started properly, and so never reads its input, is ended after 30 s rather
# than holding the test until its time-out.
stop_mutex_holder() {  # PID
  local _
  for _ in $(seq 300); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
