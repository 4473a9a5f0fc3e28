#!/usr/bin/env bash
# The Windows installer under Wine: install/windows/install-windows.cmd run by Wine's
# cmd.exe against the build's prefix, per user and for all users (the
# default of an elevated prompt, which every Wine process is), into
# folders whose names have spaces, parentheses and letters outside ASCII;
# its registrations, its two manifests, the installation identity, the
# installed host answering a listed extension and refusing another, the
# diagnostic client installed beside it, a second run, bad extension ids,
# and the uninstall.
# Usage: install_windows_test.sh SOURCE_DIR HOST_EXE HOLD_MUTEX_EXE CLIENT_EXE
# WINEPREFIX (the test command sets it) defaults to the host's build folder's
# wineprefix.
#
# The identity key HKLM\SOFTWARE\Tarvix is the machine's own, which the
# process tests of tarvix_tests.exe clear and write while they hold a Windows
# mutex; this test holds the same mutex throughout (HOLD_MUTEX_EXE), saves the
# key's contents and puts them back at the end. Every other registry key and
# folder it makes is removed at the end.
set -euo pipefail
src=$1
host=$2
hold=$3
client=$4
: "${WINEPREFIX:=$(dirname "$host")/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck source=windows_install_lib.sh
source "$(dirname "$0")/windows_install_lib.sh"

id1=abcdefghijklmnopabcdefghijklmnop
id2=ponmlkjihgfedcbaponmlkjihgfedcba
id3=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb

tmp=$(mktemp -d /tmp/tarvix-install-windows-XXXXXX)
hold_pid=
cleanup_keys=()
saved_identity=
report_file=
report_dirs=()
cleanup() {
  local key
  for key in "${cleanup_keys[@]}"; do
    wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
  done
  wine reg delete "$identity_key" /f /reg:64 >/dev/null 2>&1 || true
  if [ -n "$saved_identity" ]; then
    wine reg import "$saved_identity" /reg:64 >/dev/null 2>&1 ||
      echo "could not put back $identity_key from $saved_identity" >&2
  fi
  [ -z "$report_file" ] || rm -f "$report_file"
  for ((i = ${#report_dirs[@]} - 1; i >= 0; i--)); do rmdir "${report_dirs[i]}" 2>/dev/null || true; done
  if [ -n "$hold_pid" ]; then
    exec 3>&-  # the end of its input releases the mutex
    stop_mutex_holder "$hold_pid"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

win() { winepath -w "$1" 2>/dev/null; }

# The mutex first: nothing below may overlap a process test.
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

# For each registration, the first key on its path that is not there yet is
# removed at the end (the host's own key at least).
for hive in HKCU HKLM; do
  for vendor in "${vendors[@]}"; do
    key="$hive\\Software"
    missing=
    for part in ${vendor//\\/ } NativeMessagingHosts "$name"; do
      key="$key\\$part"
      if ! wine reg query "$key" /reg:64 >/dev/null 2>&1; then
        missing=$key
        break
      fi
    done
    cleanup_keys+=("${missing:-$key}")
  done
done

# Runs the installer; its output goes to $tmp/out, its status to $status.
install() {
  status=0
  wine cmd /c "$(win "$tmp/install-windows.cmd")" "$@" >"$tmp/out" 2>&1 || status=$?
}

# The installed client's status through the host beside it in DIR: exit
# status 0, the caller ID, the identity.
check_client() {
  local out
  out=$(wine "$1/tarvix-client.exe" status 2>&1 </dev/null | tr -d '\r') ||
    fail "the client in $1 failed: $out"
  grep -qx "caller:    chrome-extension://$2/" <<<"$out" || fail "the client's caller: $out"
  grep -qx "identity:  $3" <<<"$out" || fail "the client's status: $out"
}

cp "$src/install/windows/install-windows.cmd" "$tmp/"
mkdir -p "$tmp/out dir"
cp "$host" "$tmp/out dir/tarvix-host.exe"
cp "$client" "$tmp/out dir/tarvix-client.exe"
source_exe=$(win "$tmp/out dir/tarvix-host.exe")
user_dir="$tmp/Program Files (x86)/Tarvix"
all_dir="$tmp/all users/Tarvix & co"
user_dir_w=$(win "$tmp")'\Program Files (x86)\Tarvix'
all_dir_w=$(win "$tmp")'\all users\Tarvix & co'

# Refused arguments: exit 2, a message, and nothing written anywhere.
bad_w=$(win "$tmp")'\bad\Tarvix'
while IFS='|' read -r case_name message args; do
  read -r -a argv <<<"$args"
  for i in "${!argv[@]}"; do [ "${argv[i]}" != SRC ] || argv[i]=$source_exe; done
  install /Destination "$bad_w" "${argv[@]}"
  expect_eq "$status" 2 "$case_name: exit status"
  grep -qF "install-windows: $message" "$tmp/out" || fail "$case_name: no [$message] in: $(cat "$tmp/out")"
  [ ! -e "$tmp/bad" ] || fail "$case_name: $tmp/bad was made"
done <<EOF
upper case|"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP" is not an extension id (32 letters a-p)|SRC $id1 ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP
31 letters|"abcdefghijklmnopabcdefghijklmno" is not an extension id (32 letters a-p)|SRC abcdefghijklmnopabcdefghijklmno
33 letters|"abcdefghijklmnopabcdefghijklmnopa" is not an extension id (32 letters a-p)|SRC abcdefghijklmnopabcdefghijklmnopa
letter q|"abcdefghijklmnopabcdefghijklmnoq" is not an extension id (32 letters a-p)|SRC abcdefghijklmnopabcdefghijklmnoq
digits|"0123456789abcdef0123456789abcdef" is not an extension id (32 letters a-p)|SRC 0123456789abcdef0123456789abcdef
no id|no extension id given|SRC
unknown option|unknown option "/Everyone"|/Everyone SRC $id1
both scopes|/AllUsers and /CurrentUser exclude each other|/AllUsers /CurrentUser SRC $id1
both scopes, other order|/AllUsers and /CurrentUser exclude each other|/CurrentUser SRC $id1 /AllUsers
EOF
install /Destination "$bad_w" "$(win "$tmp/out dir")\\missing.exe" "$id1"
expect_eq "$status" 2 "missing source: exit status"
grep -qF "install-windows: no file" "$tmp/out" || fail "missing source: $(cat "$tmp/out")"
[ ! -e "$tmp/bad" ] || fail "missing source: $tmp/bad was made"
check_registrations HKCU ""
check_registrations HKLM ""
# The missing source is found after the elevation check, which must leave
# no trace of the key it writes to.
! wine reg query "$identity_key" /reg:64 >/dev/null 2>&1 ||
  fail "$identity_key is there after the refused runs"

# Per user, two extensions.
install /CurrentUser /Destination "$user_dir_w" "$source_exe" "$id1" "$id2"
expect_eq "$status" 0 "install: exit status ($(cat "$tmp/out"))"
cmp -s "$host" "$user_dir/tarvix-host.exe" || fail "installed host differs from the source"
cmp -s "$client" "$user_dir/tarvix-client.exe" || fail "installed client differs from the source"
check_manifests "$user_dir" "$user_dir_w\\tarvix-host.exe" "$id1" "$id2" || fail "manifests"
check_registrations HKCU "$user_dir_w\\$name.json"
check_registrations HKLM ""
identity=$(installation_id)
[[ $identity =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
  fail "identity [$identity] is not a version-4 UUID"
for id in "$id1" "$id2"; do
  expect_eq "$(ask_status "$user_dir/tarvix-host.exe" "$id")" "0||$identity" "status as $id"
done
expect_eq "$(ask_status "$user_dir/tarvix-host.exe" "$id3")" \
  "1|Tarvix: native messaging caller is unauthorized|no reply" "status as an unlisted extension"
# The installed client, in a folder whose name has spaces and parentheses,
# starts the host beside it as the first extension listed.
check_client "$user_dir" "$id1" "$identity"

# A second run over the first, for one extension only: the lists are
# replaced, the identity stays.
install /Destination "$user_dir_w" "$source_exe" "$id2" /CurrentUser
expect_eq "$status" 0 "second install: exit status ($(cat "$tmp/out"))"
check_manifests "$user_dir" "$user_dir_w\\tarvix-host.exe" "$id2" || fail "manifests after the second run"
check_registrations HKCU "$user_dir_w\\$name.json"
expect_eq "$(installation_id)" "$identity" "identity after the second run"
expect_eq "$(ask_status "$user_dir/tarvix-host.exe" "$id1")" \
  "1|Tarvix: native messaging caller is unauthorized|no reply" "status as the dropped extension"

# For all users: HKLM, the user's registrations untouched.
install /AllUsers /Destination "$all_dir_w" "$source_exe" "$id1"
expect_eq "$status" 0 "install for all users: exit status ($(cat "$tmp/out"))"
expect_eq "$(head -n 1 "$tmp/out" | tr -d '\r')" "install-windows: elevated, so for all users (HKLM)" \
  "what the install for all users says"
check_manifests "$all_dir" "$all_dir_w\\tarvix-host.exe" "$id1" || fail "manifests for all users"
check_registrations HKLM "$all_dir_w\\$name.json"
check_registrations HKCU "$user_dir_w\\$name.json"
expect_eq "$(installation_id)" "$identity" "identity after the install for all users"
expect_eq "$(ask_status "$all_dir/tarvix-host.exe" "$id1")" "0||$identity" "status for all users"

install /Uninstall /AllUsers /Destination "$all_dir_w"
expect_eq "$status" 0 "uninstall for all users: exit status ($(cat "$tmp/out"))"
check_registrations HKLM ""
check_registrations HKCU "$user_dir_w\\$name.json"
[ ! -e "$all_dir" ] || fail "still there: $all_dir ($(ls -A "$all_dir"))"

# The user's uninstall: the registrations and the installer's files go; a
# file of someone else's, the folder holding it, the identity and the reports
# stay.
echo kept >"$user_dir/notes.txt"
local_app_data_w=$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')
local_app_data=$(winepath -u "$local_app_data_w" 2>/dev/null)
[ -d "$local_app_data" ] || fail "no local application data folder: [$local_app_data]"
for d in "$local_app_data/Tarvix" "$local_app_data/Tarvix/Reports"; do
  [ -d "$d" ] || { mkdir "$d" && report_dirs+=("$d"); }
done
report_file="$local_app_data/Tarvix/Reports/install-windows-test-$$.jsonl"
echo '{}' >"$report_file"
install /Uninstall /CurrentUser /Destination "$user_dir_w"
expect_eq "$status" 0 "uninstall: exit status ($(cat "$tmp/out"))"
check_registrations HKCU ""
for f in tarvix-host.exe tarvix-client.exe native-host.json "$name.json"; do
  [ ! -e "$user_dir/$f" ] || fail "still there after the uninstall: $f"
done
[ -f "$user_dir/notes.txt" ] || fail "the uninstall removed a file it did not install"
[ -f "$report_file" ] || fail "the uninstall removed a report"
expect_eq "$(installation_id)" "$identity" "identity after the uninstall"
install /Uninstall /CurrentUser /Destination "$user_dir_w"
expect_eq "$status" 0 "uninstall of nothing: exit status ($(cat "$tmp/out"))"

# A folder named with letters outside ASCII: cmd.exe writes files in the ANSI
# code page, so the manifest names the host relative to itself, and stays
# valid UTF-8; the registration keeps the full name.
wide_dir="$tmp/Tärvix ü/Tarvix"
wide_dir_w=$(win "$tmp")'\Tärvix ü\Tarvix'
install /CurrentUser /Destination "$wide_dir_w" "$source_exe" "$id1"
expect_eq "$status" 0 "install outside ASCII: exit status ($(cat "$tmp/out"))"
check_manifests "$wide_dir" "tarvix-host.exe" "$id1" || fail "manifests outside ASCII"
check_registrations HKCU "$wide_dir_w\\$name.json"
expect_eq "$(ask_status "$wide_dir/tarvix-host.exe" "$id1")" "0||$identity" "status outside ASCII"
check_client "$wide_dir" "$id1" "$identity"
install /Uninstall /CurrentUser /Destination "$wide_dir_w"
expect_eq "$status" 0 "uninstall outside ASCII: exit status ($(cat "$tmp/out"))"
check_registrations HKCU ""
[ ! -e "$wide_dir" ] || fail "still there: $wide_dir"

# No scope given: an elevated prompt installs for all users, into the 64-bit
# Program Files; the current user's default folder is under the local
# application data. An uninstall with the same scope argument finds it there.
program_files_w=$(wine cmd /c 'echo %ProgramW6432%' | tr -d '\r')
program_files=$(winepath -u "$program_files_w" 2>/dev/null)
[ -d "$program_files" ] || fail "no 64-bit Program Files folder: [$program_files_w]"
[ ! -e "$program_files/Tarvix" ] || fail "$program_files/Tarvix is there before the test"
user_programs="$local_app_data/Programs"
[ -d "$user_programs" ] || report_dirs+=("$user_programs")
[ ! -e "$user_programs/Tarvix" ] || fail "$user_programs/Tarvix is there before the test"
while IFS='|' read -r case_name scope said hive dir dir_w; do
  eval "dir=$dir"
  eval "dir_w=$dir_w"
  [ "$scope" != - ] || scope=
  # shellcheck disable=SC2086 # no scope is no argument
  install $scope "$source_exe" "$id1"
  expect_eq "$status" 0 "$case_name: exit status ($(cat "$tmp/out"))"
  expect_eq "$(head -n 1 "$tmp/out" | tr -d '\r')" "install-windows: elevated, so $said ($hive)" \
    "$case_name: what it says"
  check_manifests "$dir" "$dir_w\\tarvix-host.exe" "$id1" || fail "$case_name: manifests"
  check_registrations "$hive" "$dir_w\\$name.json"
  expect_eq "$(ask_status "$dir/tarvix-host.exe" "$id1")" "0||$identity" "$case_name: status"
  # shellcheck disable=SC2086
  install /Uninstall $scope
  expect_eq "$status" 0 "$case_name: uninstall ($(cat "$tmp/out"))"
  check_registrations "$hive" ""
  [ ! -e "$dir" ] || fail "$case_name: still there: $dir"
done <<'EOF2'
default scope|-|for all users|HKLM|"$program_files/Tarvix"|"$program_files_w\Tarvix"
current user|/CurrentUser|for the current user|HKCU|"$user_programs/Tarvix"|"$local_app_data_w\Programs\Tarvix"
EOF2

echo "install-windows.cmd under Wine: all cases passed"
