#!/usr/bin/env bash
# The Debian package built with CPack from the build folder: its files, its
# control fields (the dependencies as dpkg-shlibdeps finds them), stripped
# programs and their debug information in the -dbgsym package, lintian,
# and dpkg installing, upgrading, removing and purging it in a throw-away
# root (its own admin folder, maintainer scripts run with DPKG_ROOT), with
# each file checked at each step.
# Usage: package_deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d /tmp/tarvix-deb-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
id1=abcdefghijklmnopabcdefghijklmnop
id2=ponmlkjihgfedcbaponmlkjihgfedcba
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_gone() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "still there: $1"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }
registration() {  # path origins...
  printf '{\n  "name": "com.tarvix.host",\n  "description": "Tarvix native host",\n  "path": "%s",\n  "type": "stdio",\n  "allowed_origins": [%s]\n}\n' "$1" "$2"
}
folders="etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts
etc/opt/edge/native-messaging-hosts"
pac=0
[ -x "$build/tarvix-pac" ] && pac=1

(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail cpack; }
deb=$(ls "$tmp"/deb/tarvix-host_*.deb)

# Files.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | grep -v '/$' |
  sort)
want="./etc/tarvix/extension-ids
./usr/bin/tarvix-client -> ../lib/tarvix/tarvix-client
./usr/lib/tarvix/tarvix-client
./usr/lib/tarvix/tarvix-host
$( ((pac)) && echo ./usr/lib/tarvix/tarvix-pac)
./usr/lib/tarvix/tarvix-register
./usr/share/doc/tarvix-host/changelog.Debian.gz
./usr/share/doc/tarvix-host/copyright
./usr/share/lintian/overrides/tarvix-host
./usr/share/bash-completion/completions/tarvix-client
./usr/share/man/man1/tarvix-client.1.gz"
expect_eq "$contents" "$(grep -v '^$' <<<"$want" | sort)" "package contents"
dpkg-deb -e "$deb" "$tmp/control"
expect_eq "$(cat "$tmp/control/conffiles")" "/etc/tarvix/extension-ids" "conffiles"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no $script"
done

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "$(field Section)" net "Section"
expect_eq "$(field Priority)" optional "Priority"
maintainer=$(sed -n 's/^TARVIX_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
expect_eq "$(field Maintainer)" "$maintainer" "Maintainer"
description=$(field Description)
(($(wc -l <<<"$description") >= 4)) || fail "short description: $description"
# Installed-Size: what the files take, each rounded up to a KiB.
unpacked=$tmp/unpacked
dpkg-deb -x "$deb" "$unpacked"
kib=$(find "$unpacked" ! -type d -printf '%s\n' | awk '{k += int(($1 + 1023) / 1024)} END {print k}')
expect_eq "$(field Installed-Size)" "$kib" "Installed-Size"
# The dependencies are what dpkg-shlibdeps finds for the programs, found
# here again on the unpacked programs.
mkdir -p "$tmp/shlibs/debian"
printf 'Source: tarvix\n\nPackage: tarvix-host\nArchitecture: any\n' >"$tmp/shlibs/debian/control"
elves=()
for f in "$unpacked"/usr/lib/tarvix/*; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
done
expect_eq "${#elves[@]}" $((2 + pac)) "programs"
wanted=$(cd "$tmp/shlibs" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
expect_eq "$(field Depends)" "$wanted" "Depends"
# The PAC helper's interpreter is a run-time library like the others.
if ((pac)); then grep -q 'libduktape' <<<"$wanted" || fail "no duktape in: $wanted"; fi
# Stripped: no symbol table, no debug information, no .comment left. (grep
# reads readelf's whole output: with -q it may end first, and under pipefail
# readelf's SIGPIPE would decide the outcome.)
for f in "${elves[@]}"; do
  readelf -S --wide "$f" | grep -E '\.symtab|\.debug_|\.comment' >/dev/null &&
    fail "not stripped: ${f#"$unpacked"}"
done
# The debug information, when the build has any, is in the -dbgsym package,
# one file per program named by its build id.
has_debug=0
while read -r p; do
  if readelf -S --wide "$p" | grep '\.debug_info' >/dev/null; then has_debug=1; fi
done <"$build/packaging/programs"
shopt -s nullglob
ddebs=("$tmp"/deb/tarvix-host-dbgsym_*.ddeb)
shopt -u nullglob
if ((has_debug)); then
  expect_eq "${#ddebs[@]}" 1 "dbgsym packages"
  ddeb=${ddebs[0]}
  expect_eq "$(dpkg-deb -f "$ddeb" Depends)" "tarvix-host (= $(field Version))" "dbgsym Depends"
  expect_eq "$(dpkg-deb -f "$ddeb" Section)" debug "dbgsym Section"
  dpkg-deb -x "$ddeb" "$tmp/dbgsym"
  ids=()
  for f in "${elves[@]}"; do
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    [ -n "$id" ] || fail "no build id: ${f#"$unpacked"}"
    ids+=("$id")
    debug_file=$tmp/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    readelf -S --wide "$debug_file" 2>/dev/null | grep '\.debug_info' >/dev/null ||
      fail "no debug information for ${f#"$unpacked"}"
  done
  expect_eq "$(dpkg-deb -f "$ddeb" Build-Ids)" "$(printf '%s\n' "${ids[@]}" | sort | xargs)" \
    "dbgsym Build-Ids"
  expect_eq "$(cd "$tmp/dbgsym" && find . -type f | wc -l)" "${#elves[@]}" "dbgsym files"
else
  expect_eq "${#ddebs[@]}" 0 "dbgsym packages from a build without debug information"
fi

# lintian: no error, no warning (the overrides carry their reasons).
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1; then
  cat "$tmp/lintian"
  fail lintian
fi
grep -E '^[EW]: ' "$tmp/lintian" && fail "lintian"

# dpkg in a throw-away root. Its admin folder knows the dependencies as this
# machine has them installed, so they are checked, not forced.
root=$tmp/root
admin=$tmp/admin
mkdir -p "$root" "$admin/info" "$admin/updates"
touch "$admin/available"
deps=$(field Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')
# shellcheck disable=SC2086
dpkg-query -s $deps >"$admin/status" || fail "dependencies not installed here: $deps"
run_dpkg() {
  dpkg --instdir="$root" --admindir="$admin" --force-script-chrootless --log=/dev/null "$@" \
    >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg $*"; }
}
identity=$root/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId

# Installed without ids: the programs, and a word on what to do.
run_dpkg -i "$deb"
grep -qF "list the extension ids in /etc/tarvix/extension-ids" "$tmp/dpkg.out" ||
  fail "no word on the ids: $(cat "$tmp/dpkg.out")"
for f in tarvix-host tarvix-client tarvix-register; do
  [ -x "$root/usr/lib/tarvix/$f" ] || fail "not installed: $f"
done
for folder in $folders; do expect_gone "$root/$folder"; done
expect_gone "$identity"
expect_eq "$(dpkg-query --admindir="$admin" -W -f='${Status}' tarvix-host)" \
  "install ok installed" "status"

# The administrator lists the ids and configures again (as
# dpkg-reconfigure does); an upgrade (the same package again) follows.
printf '# ids\n%s\n%s\n' $id1 $id2 >"$root/etc/tarvix/extension-ids"
origins="\"chrome-extension://$id1/\",\"chrome-extension://$id2/\""
for step in configure upgrade; do
  if [ $step = configure ]; then
    DPKG_ROOT=$root sh "$admin/info/tarvix-host.postinst" configure 1.0.0-1
  else
    run_dpkg -i "$deb"
  fi
  for folder in $folders; do
    expect_eq "$(cat "$root/$folder/com.tarvix.host.json")" \
      "$(registration /usr/lib/tarvix/tarvix-host "$origins")" "$step: $folder"
  done
  expect_eq "$(cat "$root/usr/lib/tarvix/native-host.json")" \
    "{\"name\":\"com.tarvix.host\",\"allowed_origins\":[$origins]}" "$step: native-host.json"
  expect_file "$identity"
  if [ $step = configure ]; then id_sum=$(md5sum <"$identity"); fi
  expect_eq "$(md5sum <"$identity")" "$id_sum" "$step: identity"
  expect_eq "$(grep -c '^[a-p]\{32\}$' "$root/etc/tarvix/extension-ids")" 2 "$step: conffile kept"
done
# The client on PATH runs the installed host and reads the identity back.
id_text=$(tail -c 74 "$identity" | tr -d '\0')
out=$(TARVIX_MACHINE_REGISTRY=$root/var/lib/tarvix/registry PATH="$root/usr/bin:$PATH" \
  tarvix-client status)
grep -qx "identity:  $id_text" <<<"$out" || fail "client status: $out"

# Remove: programs and registrations gone, the identity and the conffile kept.
mkdir -p "$root/home/u/.local/share/Tarvix/Reports"
echo '{}' >"$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"
run_dpkg -r tarvix-host
for folder in $folders; do
  expect_gone "$root/$folder"
  expect_gone "$root/${folder%/*}"
done
expect_gone "$root/usr/lib/tarvix"
expect_gone "$root/usr/bin/tarvix-client"
expect_eq "$(md5sum <"$identity")" "$id_sum" "identity after remove"
expect_file "$root/etc/tarvix/extension-ids"
expect_eq "$(dpkg-query --admindir="$admin" -W -f='${Status}' tarvix-host)" \
  "deinstall ok config-files" "status after remove"

# Purge: the identity and the conffile too; the reports are the users'.
run_dpkg -P tarvix-host
expect_gone "$root/var/lib/tarvix"
expect_gone "$root/etc/tarvix"
expect_file "$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"
rm -r "$root/home"
left=$(cd "$root" && find . -mindepth 1 -not -type d | sort)
expect_eq "$left" "" "left after purge"
expect_eq "$(dpkg-query --admindir="$admin" -W -f='${Status}' tarvix-host 2>/dev/null || true)" \
  "" "status after purge"

# The maintainer scripts by themselves against an unpacked root: an upgrade
# keeps the registrations, a removal takes them away, purge the identity.
proot=$tmp/pkgroot
dpkg-deb -x "$deb" "$proot"
printf "# ids\n%s\n" $id2 >"$proot/etc/tarvix/extension-ids"
DPKG_ROOT=$proot sh "$tmp/control/postinst" configure
expect_eq "$(cat "$proot/etc/chromium/native-messaging-hosts/com.tarvix.host.json")" \
  "$(registration /usr/lib/tarvix/tarvix-host "\"chrome-extension://$id2/\"")" "package registration"
expect_file "$proot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId"
DPKG_ROOT=$proot sh "$tmp/control/prerm" upgrade
expect_file "$proot/etc/opt/chrome/native-messaging-hosts/com.tarvix.host.json"
DPKG_ROOT=$proot sh "$tmp/control/prerm" remove
expect_gone "$proot/etc/opt/chrome/native-messaging-hosts/com.tarvix.host.json"
expect_gone "$proot/usr/lib/tarvix/native-host.json"
expect_file "$proot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId"
DPKG_ROOT=$proot sh "$tmp/control/postrm" remove
expect_file "$proot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId"
DPKG_ROOT=$proot sh "$tmp/control/postrm" purge
expect_gone "$proot/var/lib/tarvix"
echo "Debian package tests passed"
