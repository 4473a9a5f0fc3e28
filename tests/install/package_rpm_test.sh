#!/usr/bin/env bash
# The RPM built with CPack from the build folder: its files (the Debian
# package's but the Debian-only ones), its requirements (the libraries the
# programs load), its config file and scripts; rpm installing and erasing it
# in a throw-away root, the scripts run against that root with the arguments
# rpm gives them.
# Usage: package_rpm_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
build=$2
tmp=$(mktemp -d /tmp/tarvix-rpm-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
id1=abcdefghijklmnopabcdefghijklmnop
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_gone() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "still there: $1"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }
folders="etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts
etc/opt/edge/native-messaging-hosts"
pac=0
[ -x "$build/tarvix-pac" ] && pac=1

(cd "$build" && cpack -G RPM -B "$tmp/rpm" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail cpack; }
pkg=$(ls "$tmp"/rpm/tarvix-host-*.rpm)
q() { rpm -qp "$@" "$pkg" 2>/dev/null; }

# Files: the folders of its own, nothing the file system's packages own.
want="/etc/tarvix
/etc/tarvix/extension-ids
/usr/bin/tarvix-client
/usr/lib/tarvix
/usr/lib/tarvix/tarvix-client
/usr/lib/tarvix/tarvix-host
$( ((pac)) && echo /usr/lib/tarvix/tarvix-pac)
/usr/lib/tarvix/tarvix-register
/usr/share/bash-completion/completions/tarvix-client
/usr/share/man/man1/tarvix-client.1.gz"
expect_eq "$(q -l | sort)" "$(grep -v '^$' <<<"$want" | sort)" "rpm -qpl"
expect_eq "$(q --configfiles)" /etc/tarvix/extension-ids "config files"
expect_eq "$(q --queryformat '[%{FILENAMES} %{FILELINKTOS}\n]' | grep '^/usr/bin/')" \
  "/usr/bin/tarvix-client ../lib/tarvix/tarvix-client" "client link"

# Requirements: a library for each one the programs load, and no other.
needed=$(while read -r p; do readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done \
  <"$build/packaging/programs" | sort -u)
required=$(q -R | sed -n 's/^\([^ (]*\.so[^ (]*\)()(64bit)$/\1/p' | sort -u)
expect_eq "$required" "$needed" "rpm -qpR libraries"
if ((pac)); then grep -qx 'libduktape.so.207' <<<"$required" || fail "no duktape: $required"; fi

# Scripts: the registration after install, its removal before erase only.
scripts=$(q --scripts)
grep -q '^postinstall scriptlet' <<<"$scripts" || fail "no %post: $scripts"
grep -q '^preuninstall scriptlet' <<<"$scripts" || fail "no %preun: $scripts"
# Each script with its paths under the throw-away root.
for tag in POSTIN PREUN; do
  q --queryformat "%{$tag}" |
    sed -e "s#/usr/lib/tarvix/tarvix-register#DESTDIR=$tmp/root $tmp/root/usr/lib/tarvix/tarvix-register#" \
      -e "s#/etc/tarvix/extension-ids#$tmp/root/etc/tarvix/extension-ids#" >"$tmp/$tag"
done

root=$tmp/root
rpm_root() { rpm --root "$root" --dbpath /var/lib/rpm "$@" >>"$tmp/rpm.log" 2>&1 || { cat "$tmp/rpm.log"; fail "rpm $*"; }; }
mkdir -p "$root"
rpm_root --initdb
# Installed (the libraries are this Debian machine's, unknown to rpm).
rpm_root -i --nodeps --noscripts "$pkg"
sh "$tmp/POSTIN" 1 2>"$tmp/err"
grep -qF "list the extension ids in $root/etc/tarvix/extension-ids" "$tmp/err" || fail "$(cat "$tmp/err")"
for folder in $folders; do expect_gone "$root/$folder"; done
echo $id1 >>"$root/etc/tarvix/extension-ids"
sh "$tmp/POSTIN" 2  # the upgrade's
for folder in $folders; do
  grep -qF "\"chrome-extension://$id1/\"" "$root/$folder/com.tarvix.host.json" ||
    fail "registration in $folder"
done
identity=$root/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId
expect_file "$identity"
sum=$(md5sum <"$identity")
sh "$tmp/PREUN" 1  # the old package's, on upgrade
for folder in $folders; do expect_file "$root/$folder/com.tarvix.host.json"; done
sh "$tmp/PREUN" 0
rpm_root -e --nodeps --noscripts tarvix-host
for folder in $folders; do
  expect_gone "$root/$folder"
  expect_gone "$root/${folder%/*}"
done
expect_gone "$root/usr/lib/tarvix"
expect_gone "$root/usr/bin/tarvix-client"
# The edited config file is saved, the identity kept.
expect_file "$root/etc/tarvix/extension-ids.rpmsave"
expect_eq "$(md5sum <"$identity")" "$sum" "identity after erase"
echo "RPM tests passed"
