#!/usr/bin/env bash
# Installing on Linux, in a temporary root: scripts/install.sh with DESTDIR
# (system-wide and --user), the uninstall, and the Debian package built with
# CPack (its contents and its maintainer scripts run against the root).
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d /tmp/tarvix-install-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
id1=abcdefghijklmnopabcdefghijklmnop
id2=ponmlkjihgfedcbaponmlkjihgfedcba
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_gone() { [ ! -e "$1" ] || fail "still there: $1"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }

registration() {  # path origins...
  printf '{\n  "name": "com.tarvix.host",\n  "description": "Tarvix native host",\n  "path": "%s",\n  "type": "stdio",\n  "allowed_origins": [%s]\n}\n' "$1" "$2"
}
origins="\"chrome-extension://$id1/\",\"chrome-extension://$id2/\""

# System-wide install into a root.
root=$tmp/root
DESTDIR=$root bash "$src/scripts/install.sh" --prefix /usr --build "$build" \
  --extension-id $id1 --extension-id $id2 >/dev/null
for f in tarvix-host tarvix-client tarvix-register; do
  [ -x "$root/usr/lib/tarvix/$f" ] || fail "not installed: $f"
done
if [ -x "$build/src/pac/tarvix-pac" ] || [ -x "$build/tarvix-pac" ]; then
  [ -x "$root/usr/lib/tarvix/tarvix-pac" ] || fail "tarvix-pac built but not installed"
fi
expect_eq "$(cat "$root/usr/lib/tarvix/native-host.json")" \
  "{\"name\":\"com.tarvix.host\",\"allowed_origins\":[$origins]}" "native-host.json"
for folder in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts; do
  expect_eq "$(cat "$root/$folder/com.tarvix.host.json")" \
    "$(registration /usr/lib/tarvix/tarvix-host "$origins")" "$folder"
done
identity=$root/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId
expect_file "$identity"
expect_eq "$(stat -c %s "$identity")" 78 "identity size"
# The installed client runs the installed host and reads the identity back.
id_text=$(tail -c 74 "$identity" | tr -d '\0')
out=$(TARVIX_MACHINE_REGISTRY=$root/var/lib/tarvix/registry "$root/usr/lib/tarvix/tarvix-client" status)
grep -qx "identity:  $id_text" <<<"$out" || fail "client status: $out"

# A report written by the installed host survives the uninstall.
mkdir -p "$root/home/u/.local/share/Tarvix/Reports"
echo '{}' >"$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"
DESTDIR=$root bash "$src/scripts/install.sh" --uninstall --prefix /usr >/dev/null
expect_gone "$root/usr/lib/tarvix"
expect_gone "$root/etc/chromium/native-messaging-hosts/com.tarvix.host.json"
expect_gone "$root/etc/opt/chrome/native-messaging-hosts/com.tarvix.host.json"
expect_eq "$(tail -c 74 "$identity" | tr -d '\0')" "$id_text" "identity after uninstall"
expect_file "$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"

# Per user: the user's folders, nothing under /etc.
uroot=$tmp/user
HOME=/home/u XDG_CONFIG_HOME=/home/u/.config DESTDIR=$uroot \
  bash "$src/scripts/install.sh" --user --build "$build" --extension-id $id1 >/dev/null
for folder in chromium google-chrome; do
  expect_eq "$(cat "$uroot/home/u/.config/$folder/NativeMessagingHosts/com.tarvix.host.json")" \
    "$(registration /home/u/.local/lib/tarvix/tarvix-host "\"chrome-extension://$id1/\"")" \
    "user $folder"
done
expect_gone "$uroot/etc"
HOME=/home/u XDG_CONFIG_HOME=/home/u/.config DESTDIR=$uroot \
  bash "$src/scripts/install.sh" --uninstall --user >/dev/null
expect_gone "$uroot/home/u/.config/chromium/NativeMessagingHosts/com.tarvix.host.json"
expect_gone "$uroot/home/u/.local/lib/tarvix"

# Refused ids.
if DESTDIR=$tmp/bad bash "$src/scripts/install.sh" --build "$build" --extension-id ABC \
  >/dev/null 2>"$tmp/err"; then
  fail "an invalid id was accepted"
fi
grep -q '"ABC" is not an extension id (32 letters a-p)' "$tmp/err" || fail "$(cat "$tmp/err")"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail cpack; }
deb=$(ls "$tmp"/deb/tarvix-host_*.deb)
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want="./etc/tarvix/extension-ids
./usr/lib/tarvix/tarvix-client
./usr/lib/tarvix/tarvix-host
./usr/lib/tarvix/tarvix-register"
if [ -x "$build/src/pac/tarvix-pac" ] || [ -x "$build/tarvix-pac" ]; then
  want=$(printf '%s\n./usr/lib/tarvix/tarvix-pac' "$want" | sort)
fi
expect_eq "$contents" "$want" "package contents"
dpkg-deb -e "$deb" "$tmp/control"
expect_eq "$(cat "$tmp/control/conffiles")" "/etc/tarvix/extension-ids" "conffiles"
# The maintainer scripts, run against an unpacked root.
proot=$tmp/pkgroot
dpkg-deb -x "$deb" "$proot"
printf "# ids\n%s\n" $id2 >"$proot/etc/tarvix/extension-ids"
for script in postinst prerm; do
  sed -e "s#/usr/lib/tarvix/tarvix-register#DESTDIR=$proot $proot/usr/lib/tarvix/tarvix-register#" \
    -e "s#/etc/tarvix/extension-ids#$proot/etc/tarvix/extension-ids#" \
    "$tmp/control/$script" >"$tmp/$script"
done
sh "$tmp/postinst" configure
expect_eq "$(cat "$proot/etc/chromium/native-messaging-hosts/com.tarvix.host.json")" \
  "$(registration /usr/lib/tarvix/tarvix-host "\"chrome-extension://$id2/\"")" "package registration"
expect_file "$proot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId"
sh "$tmp/prerm" upgrade
expect_file "$proot/etc/opt/chrome/native-messaging-hosts/com.tarvix.host.json"
sh "$tmp/prerm" remove
expect_gone "$proot/etc/opt/chrome/native-messaging-hosts/com.tarvix.host.json"
expect_gone "$proot/usr/lib/tarvix/native-host.json"
expect_file "$proot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId"
echo "install tests passed"
