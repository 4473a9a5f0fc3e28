#!/usr/bin/env bash
# The Windows installer package under Wine's msiexec: its manifest writer
# on its own (ids, separators, refusals, a folder name that needs escapes);
# refused without
# extension ids and rolled back for a bad one; installed quietly for the
# machine (files in Program Files, the manifests written from
# EXTENSION_IDS, the registrations in HKLM, the installation identity, the
# installed host answering a listed extension and refusing another); a
# major upgrade from an older build of the package, and from a rebuild of
# the same version, which keep the ids when given none; a downgrade refused;
# the
# uninstall removing what the package installed and keeping the identity.
# Usage: msi_windows_test.sh MSI STAGE BUILD_MSI HOST_EXE HOLD_MUTEX_EXE
# STAGE is the folder the build made MSI from; BUILD_MSI the script that
# built it, which builds the older version from the same folder here.
#
# Like the batch installer's test, it holds the host tests' mutex throughout
# and puts the identity key HKLM\SOFTWARE\Tarvix back as it was.
set -euo pipefail
msi=$1
stage=$2
build_msi=$3
host=$4
hold=$5
: "${WINEPREFIX:=$(dirname "$host")/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck source=windows_install_lib.sh
source "$(dirname "$0")/windows_install_lib.sh"

id1=abcdefghijklmnopabcdefghijklmnop
id2=ponmlkjihgfedcbaponmlkjihgfedcba
id3=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

tmp=$(mktemp -d /tmp/tarvix-msi-windows-XXXXXX)
hold_pid=
saved_identity=
cleanup() {
  # Whatever a failed run left installed goes, newest first.
  for package in "$msi" "$tmp/rebuild.msi" "$tmp/old.msi"; do
    [ ! -f "$package" ] || wine msiexec /x "$(winepath -w "$package")" /qn </dev/null >/dev/null 2>&1 || true
  done
  wine reg delete "$identity_key" /f /reg:64 >/dev/null 2>&1 || true
  if [ -n "$saved_identity" ]; then
    wine reg import "$saved_identity" /reg:64 >/dev/null 2>&1 ||
      echo "could not put back $identity_key from $saved_identity" >&2
  fi
  if [ -n "$hold_pid" ]; then
    exec 3>&-  # the end of its input releases the mutex
    stop_mutex_holder "$hold_pid"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

exec 3> >(exec wine "$hold" >"$tmp/held")
hold_pid=$!
for _ in $(seq 1200); do
  [ -s "$tmp/held" ] && break
  kill -0 "$hold_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$(tr -d '\r' <"$tmp/held")" = held ] ||
  fail "the host tests' mutex was not had within 120 s, or its holder ended"
if wine reg export "$identity_key" "$tmp/identity.reg" /reg:64 /y >/dev/null 2>&1; then
  saved_identity=$tmp/identity.reg
fi
wine reg delete "$identity_key" /f /reg:64 >/dev/null 2>&1 || true

program_files_w=$(wine cmd /c 'echo %ProgramW6432%' </dev/null | tr -d '\r')
program_files=$(winepath -u "$program_files_w" 2>/dev/null)
dir="$program_files/Tarvix"
dir_w="$program_files_w\\Tarvix"
[ ! -e "$dir" ] || fail "$dir is there before the test"

# The older build: the same files, a lower version, its own product code.
cp -r "$stage" "$tmp/stage"
bash "$build_msi" "$tmp/stage" 0.9.0 "$tmp/old.msi" 2>"$tmp/wixl.log" ||
  fail "building the older package: $(cat "$tmp/wixl.log")"
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" {print $2}'; }
old_code=$(product_code "$tmp/old.msi")
new_code=$(product_code "$msi")
[ -n "$old_code" ] && [ "$old_code" != "$new_code" ] ||
  fail "product codes: old [$old_code], new [$new_code]"

# The installed product's version ("" when the product is not installed).
product_version() { reg_value "$uninstall_key\\$1" DisplayVersion; }
# The installed manifests for a list of ids; the installed host's status.
installed_manifests() { check_manifests "$dir" "$dir_w\\tarvix-host.exe" "$@"; }
installed_status() { ask_status "$dir/tarvix-host.exe" "$1"; }

# Runs msiexec with a verbose log; its status goes to $status.
msiexec() {
  status=0
  rm -f "$tmp/msi.log"
  wine msiexec "$@" /qn /l*v "$(winepath -w "$tmp/msi.log")" </dev/null >"$tmp/out" 2>&1 || status=$?
}
nothing_installed() {  # CASE
  [ ! -e "$dir" ] || fail "$1: $dir is there ($(ls -A "$dir"))"
  check_registrations HKLM ""
  expect_eq "$(product_version "$old_code")$(product_version "$new_code")" "" "$1: products"
}

# The package's manifest writer on its own, as its deferred action runs it
# ("HOST" "IDS"), in a folder whose name has letters outside ASCII (the path
# escaped in JSON and in UTF-8): a table
# of id lists and host paths, each refusal writing nothing.
writer="$stage/tarvix-manifests.exe"
odd="$tmp/odd Tärvix & ü (x86) {a}"
mkdir -p "$odd"
odd_w=$(winepath -w "$odd")
odd_host="$odd_w\\tarvix-host.exe"
while IFS='|' read -r case_name want_status ids writer_host message; do
  rm -f "$odd"/*
  status=0
  wine "$writer" "$writer_host" "$ids" </dev/null >"$tmp/out" 2>&1 || status=$?
  expect_eq "$status" "$want_status" "writer, $case_name: exit status ($(cat "$tmp/out"))"
  if [ "$want_status" = 0 ]; then
    read -r -a want_ids <<<"$message"
    "$python" - "$odd" "$writer_host" "${want_ids[@]}" <<'PY' || fail "writer, $case_name: manifests"
import json, sys
folder, path, ids = sys.argv[1], sys.argv[2], sys.argv[3:]
origins = ["chrome-extension://%s/" % i for i in ids]
allowed = json.loads(open(folder + "/native-host.json", "rb").read().decode("utf-8"))
manifest = json.loads(open(folder + "/com.tarvix.host.json", "rb").read().decode("utf-8"))
want = {"name": "com.tarvix.host", "allowed_origins": origins}
if allowed != want:
    sys.exit("native-host.json: got %r, want %r" % (allowed, want))
want = {"name": "com.tarvix.host", "description": "Tarvix native host", "path": path,
        "type": "stdio", "allowed_origins": origins}
if manifest != want:
    sys.exit("com.tarvix.host.json: got %r, want %r" % (manifest, want))
PY
    expect_eq "$(ls "$odd" | sort | tr '\n' ' ')" "com.tarvix.host.json native-host.json " \
      "writer, $case_name: files"
  else
    grep -q '^tarvix-manifests: ' "$tmp/out" && grep -qF -- "$message" "$tmp/out" ||
      fail "writer, $case_name: no [$message] in: $(cat "$tmp/out")"
    expect_eq "$(ls -A "$odd")" "" "writer, $case_name: files written"
  fi
done <<EOF
two ids|0|$id1,$id2|$odd_host|$id1 $id2
every separator|0|;$id2; $id3	,$id1,|$odd_host|$id2 $id3 $id1
no id|2|, ;|$odd_host|no extension id given
upper case|2|$id1,ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP|$odd_host|"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP" is not an extension id
33 letters|2|${id1}a|$odd_host|"${id1}a" is not an extension id
quote|2|$id1"|$odd_host|is not an extension id
bare file name|2|$id1|tarvix-host.exe|is not the full path of a file
folder only|2|$id1|$odd_w\\|is not the full path of a file
no such folder|1|$id1|$odd_w\\missing\\tarvix-host.exe|cannot write
EOF

old_w=$(winepath -w "$tmp/old.msi")
new_w=$(winepath -w "$msi")

# Refused: no ids (the launch condition), and ids that are not all extension
# ids (the manifests' action fails and the installation is rolled back).
while IFS='|' read -r case_name ids; do
  args=(/i "$old_w")
  [ "$ids" = - ] || args+=("EXTENSION_IDS=$ids")
  msiexec "${args[@]}"
  [ "$status" != 0 ] || fail "$case_name: msiexec succeeded"
  nothing_installed "$case_name"
done <<EOF
no ids|-
empty ids|
upper case|$id1,ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP
31 letters|abcdefghijklmnopabcdefghijklmno
letter q|$id1 abcdefghijklmnopabcdefghijklmnoq
quote inside|$id1" "$id2
EOF
expect_eq "$(installation_id)" "" "identity after the refused installations"

# The older build, two extensions.
msiexec /i "$old_w" "EXTENSION_IDS=$id1,$id2"
expect_eq "$status" 0 "install of the older build ($(grep -a 'Return value 3' "$tmp/msi.log" || true))"
for f in tarvix-host.exe tarvix-manifests.exe tarvix-client.exe; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
cmp -s "$host" "$dir/tarvix-host.exe" || fail "installed host differs from the built one"
installed_manifests "$id1" "$id2" || fail "manifests of the older build"
check_registrations HKLM "$dir_w\\$name.json"
check_registrations HKCU ""
expect_eq "$(product_version "$old_code")" 0.9.0 "older build's product"
identity=$(installation_id)
[[ $identity =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
  fail "identity [$identity] is not a version-4 UUID"
expect_eq "$(installed_status "$id2")" "0||$identity" "status as a listed extension"
# The installed client finds the host beside it and the caller in its
# manifest.
client_out=$(wine "$dir/tarvix-client.exe" status 2>&1 </dev/null | tr -d '\r') ||
  fail "the installed client failed: $client_out"
grep -qx "caller:    chrome-extension://$id1/" <<<"$client_out" ||
  fail "the installed client's caller: $client_out"
grep -qx "identity:  $identity" <<<"$client_out" || fail "the installed client's status: $client_out"
expect_eq "$(installed_status "$id3")" "1|Tarvix: native messaging caller is unauthorized|no reply" \
  "status as an unlisted extension"

# The build's package upgrades it: one product left, the new list, the same
# identity.
msiexec /i "$new_w" "EXTENSION_IDS=$id3;$id1"
expect_eq "$status" 0 "upgrade ($(grep -a 'Return value 3' "$tmp/msi.log" || true))"
expect_eq "$(product_version "$old_code")" "" "older build's product after the upgrade"
[ -n "$(product_version "$new_code")" ] || fail "the build's product is not registered"
installed_manifests "$id3" "$id1" || fail "manifests after the upgrade"
check_registrations HKLM "$dir_w\\$name.json"
expect_eq "$(installation_id)" "$identity" "identity after the upgrade"
expect_eq "$(installed_status "$id3")" "0||$identity" "status after the upgrade"
expect_eq "$(installed_status "$id2")" "1|Tarvix: native messaging caller is unauthorized|no reply" \
  "status as the extension the upgrade dropped"

# A rebuild of the same version (another product code) replaces it too.
bash "$build_msi" "$tmp/stage" "$(msiinfo export "$msi" Property | tr -d '\r' |
  awk -F'\t' '$1 == "ProductVersion" {print $2}')" "$tmp/rebuild.msi" 2>"$tmp/wixl.log" ||
  fail "building the same version again: $(cat "$tmp/wixl.log")"
rebuild_code=$(product_code "$tmp/rebuild.msi")
[ "$rebuild_code" != "$new_code" ] || fail "the rebuild has the build's product code"
msiexec /i "$(winepath -w "$tmp/rebuild.msi")" "EXTENSION_IDS=$id3;$id1"
expect_eq "$status" 0 "install of the rebuild ($(grep -a 'Return value 3' "$tmp/msi.log" || true))"
expect_eq "$(product_version "$new_code")" "" "the build's product after the rebuild's install"
[ -n "$(product_version "$rebuild_code")" ] || fail "the rebuild's product is not registered"
expect_eq "$(installation_id)" "$identity" "identity after the rebuild's install"
# Without EXTENSION_IDS, an upgrade keeps the list the installed product
# was given.
msiexec /i "$new_w"
expect_eq "$status" 0 "the build's package over the rebuild, no ids given"
expect_eq "$(product_version "$rebuild_code")" "" "the rebuild's product after the build's install"
installed_manifests "$id3" "$id1" || fail "manifests after an upgrade given no ids"

# The older build does not replace the newer one.
msiexec /i "$old_w" "EXTENSION_IDS=$id2"
[ "$status" != 0 ] || fail "the downgrade succeeded"
expect_eq "$(product_version "$old_code")" "" "older build's product after the downgrade"
installed_manifests "$id3" "$id1" || fail "manifests after the refused downgrade"

# The uninstall removes the files, the folder and the registrations; the
# identity stays.
msiexec /x "$new_w"
expect_eq "$status" 0 "uninstall ($(grep -a 'Return value 3' "$tmp/msi.log" || true))"
nothing_installed "uninstall"
expect_eq "$(installation_id)" "$identity" "identity after the uninstall"
expect_eq "$(reg_value "$identity_key\\Installer" ExtensionIds)" "" "remembered ids after the uninstall"

echo "the Windows installer package under Wine: all cases passed"
