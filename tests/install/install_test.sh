#!/usr/bin/env bash
# Installing on Linux, in a temporary root: install/linux/install.sh with DESTDIR
# (system-wide and --user, and as a user who cannot write the build), its
# refusals (nothing written), and the uninstall.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d /tmp/tarvix-install-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"  # a user other than root walks into it below
id1=abcdefghijklmnopabcdefghijklmnop
id2=ponmlkjihgfedcbaponmlkjihgfedcba
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_gone() { [ ! -e "$1" ] || fail "still there: $1"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }
# A sanitizer or debug build is installed only when asked for.
any=()
case "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")" in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) any=(--any-build) ;;
esac
if grep -qx 'TARVIX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then any=(--any-build); fi
# Nothing may be written into the build folder: no install manifest, say.
stamp=$tmp/stamp
touch "$stamp"
browsers_system="etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts
etc/opt/edge/native-messaging-hosts"
browsers_user="chromium google-chrome microsoft-edge"

registration() {  # path origins...
  printf '{\n  "name": "com.tarvix.host",\n  "description": "Tarvix native host",\n  "path": "%s",\n  "type": "stdio",\n  "allowed_origins": [%s]\n}\n' "$1" "$2"
}
origins="\"chrome-extension://$id1/\",\"chrome-extension://$id2/\""

# System-wide install into a root.
root=$tmp/root
DESTDIR=$root bash "$src/install/linux/install.sh" --prefix /usr --build "$build" "${any[@]}" \
  --extension-id $id1 --extension-id $id2 >"$tmp/out"
grep -q '^installed into /usr/lib/tarvix, /usr/bin/tarvix-client' "$tmp/out" || fail "$(cat "$tmp/out")"
for f in tarvix-host tarvix-client tarvix-register; do
  [ -x "$root/usr/lib/tarvix/$f" ] || fail "not installed: $f"
done
if [ -x "$build/src/pac/tarvix-pac" ] || [ -x "$build/tarvix-pac" ]; then
  [ -x "$root/usr/lib/tarvix/tarvix-pac" ] || fail "tarvix-pac built but not installed"
fi
expect_eq "$(cat "$root/usr/lib/tarvix/native-host.json")" \
  "{\"name\":\"com.tarvix.host\",\"allowed_origins\":[$origins]}" "native-host.json"
for folder in $browsers_system; do
  expect_eq "$(cat "$root/$folder/com.tarvix.host.json")" \
    "$(registration /usr/lib/tarvix/tarvix-host "$origins")" "$folder"
done
expect_eq "$(readlink "$root/usr/bin/tarvix-client")" ../lib/tarvix/tarvix-client "client link"
identity=$root/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId
expect_file "$identity"
expect_eq "$(stat -c %s "$identity")" 78 "identity size"
# The client on PATH (the link) runs the installed host and reads the
# identity back.
id_text=$(tail -c 74 "$identity" | tr -d '\0')
out=$(TARVIX_MACHINE_REGISTRY=$root/var/lib/tarvix/registry PATH="$root/usr/bin:$PATH" tarvix-client status)
grep -qx "identity:  $id_text" <<<"$out" || fail "client status: $out"
grep -qx "host:      $root/usr/lib/tarvix/tarvix-host" <<<"$out" || fail "client's host: $out"

# A report written by the installed host survives the uninstall.
mkdir -p "$root/home/u/.local/share/Tarvix/Reports"
echo '{}' >"$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"
DESTDIR=$root bash "$src/install/linux/install.sh" --uninstall --prefix /usr >"$tmp/out"
expect_gone "$root/usr/lib/tarvix"
expect_gone "$root/usr/bin"
for folder in $browsers_system; do
  expect_gone "$root/$folder"
  expect_gone "$root/${folder%/*}"  # made empty for the registration
done
[ -d "$root/etc/opt" ] || fail "/etc/opt removed"
for line in "removed /etc/opt/edge/native-messaging-hosts/com.tarvix.host.json" \
  "removed empty folder /etc/opt/edge" "removed /usr/bin/tarvix-client" \
  "removed /usr/lib/tarvix/tarvix-host" "removed empty folder /usr/lib/tarvix" \
  "uninstalled from /usr/lib/tarvix (the installation identity and the reports are kept)"; do
  grep -qxF "$line" "$tmp/out" || fail "uninstall did not say [$line]: $(cat "$tmp/out")"
done
DESTDIR=$root bash "$src/install/linux/install.sh" --uninstall --prefix /usr >"$tmp/out"
expect_eq "$(cat "$tmp/out")" "nothing to remove: no installation in /usr/lib/tarvix" "second uninstall"
expect_eq "$(tail -c 74 "$identity" | tr -d '\0')" "$id_text" "identity after uninstall"
expect_file "$root/home/u/.local/share/Tarvix/Reports/kept.jsonl"

# Per user: the user's folders, nothing under /etc.
uroot=$tmp/user
HOME=/home/u XDG_CONFIG_HOME=/home/u/.config DESTDIR=$uroot \
  bash "$src/install/linux/install.sh" --user --build "$build" "${any[@]}" --extension-id $id1 >/dev/null
expect_eq "$(readlink "$uroot/home/u/.local/bin/tarvix-client")" ../lib/tarvix/tarvix-client \
  "user's client link"
for folder in $browsers_user; do
  expect_eq "$(cat "$uroot/home/u/.config/$folder/NativeMessagingHosts/com.tarvix.host.json")" \
    "$(registration /home/u/.local/lib/tarvix/tarvix-host "\"chrome-extension://$id1/\"")" \
    "user $folder"
done
expect_gone "$uroot/etc"
HOME=/home/u XDG_CONFIG_HOME=/home/u/.config DESTDIR=$uroot \
  bash "$src/install/linux/install.sh" --uninstall --user >/dev/null
for folder in $browsers_user; do
  expect_gone "$uroot/home/u/.config/$folder"
done
expect_gone "$uroot/home/u/.local/lib/tarvix"
expect_gone "$uroot/home/u/.local/bin/tarvix-client"
[ -d "$uroot/home/u/.config" ] || fail "~/.config removed"

# Refused arguments: the status, the message, and nothing written anywhere.
debug_build=$tmp/debug-build  # a Debug build's folder
mkdir -p "$debug_build/packaging"
echo 'CMAKE_BUILD_TYPE:STRING=Debug' >"$debug_build/CMakeCache.txt"
cp "$build/packaging/programs" "$debug_build/packaging/"
unbuilt=$tmp/unbuilt-build  # configured, the programs not built
mkdir -p "$unbuilt/packaging"
echo 'CMAKE_BUILD_TYPE:STRING=Release' >"$unbuilt/CMakeCache.txt"
echo "$unbuilt/tarvix-host" >"$unbuilt/packaging/programs"
upper=ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP
while IFS='|' read -r want message args; do
  eval "set -- $args"
  status=0
  DESTDIR=$tmp/bad bash "$src/install/linux/install.sh" "$@" >"$tmp/out" 2>&1 || status=$?
  expect_eq "$status" "$want" "install.sh $args: status"
  grep -qF -- "$message" "$tmp/out" || fail "install.sh $args said: $(cat "$tmp/out")"
  grep -q 'unbound variable' "$tmp/out" && fail "install.sh $args: $(cat "$tmp/out")"
  expect_gone "$tmp/bad"
done <<CASES
2|install.sh: --extension-id needs a value|--build "$build" --extension-id
2|install.sh: --extension-id needs a value|--extension-id --user
2|"ABC" is not an extension id (32 letters a-p)|--build "$build" --extension-id ABC
2|"$upper" is not an extension id|--build "$build" --extension-id $id1 --extension-id $upper
2|"${id1}a" is not an extension id|--build "$build" --extension-id ${id1}a
2|at least one --extension-id is needed|--build "$build"
2|install.sh: unknown argument --frobnicate|--frobnicate --extension-id $id1
2|install.sh: --prefix needs a value|--extension-id $id1 --prefix
2|--prefix must be an absolute path: usr|--prefix usr --extension-id $id1
2|install.sh: --build needs a value|--extension-id $id1 --build
2|--uninstall takes no --extension-id|--uninstall --extension-id $id1
2|$debug_build is not an optimised build (build type 'Debug')|--build "$debug_build" --extension-id $id1
1|$unbuilt/tarvix-host is not built|--build "$unbuilt" --any-build --extension-id $id1
CASES
# tarvix-register by itself, the same way.
while IFS='|' read -r want message args; do
  eval "set -- $args"
  status=0
  DESTDIR=$tmp/bad sh "$src/install/linux/tarvix-register" "$@" >"$tmp/out" 2>&1 || status=$?
  expect_eq "$status" "$want" "tarvix-register $args: status"
  grep -qF -- "$message" "$tmp/out" || fail "tarvix-register $args said: $(cat "$tmp/out")"
  expect_gone "$tmp/bad"
done <<CASES
2|tarvix-register: --extension-id needs a value|register --dir /usr/lib/tarvix --extension-id
2|tarvix-register: --dir needs a value|register --extension-id $id1 --dir
2|"ABC" is not an extension id|register --dir /usr/lib/tarvix --extension-id ABC
2|no extension id given|register --dir /usr/lib/tarvix
2|tarvix-register: unknown argument --frobnicate|unregister --frobnicate
2|usage: tarvix-register register|frobnicate
1|tarvix-register: no /usr/lib/tarvix/tarvix-host|register --dir /usr/lib/tarvix --extension-id $id1
CASES
bash "$src/install/linux/install.sh" --help >"$tmp/out" || fail "--help failed"
grep -q '^usage: install/linux/install.sh \[--user\]' "$tmp/out" || fail "--help: $(cat "$tmp/out")"

# A user other than root (nobody), who cannot write the build folder nor the
# machine registry: per user, the install works with the identity made by
# root before, or says root must make it; system-wide, it is refused before
# anything is written. Needs root to act as that user.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the installs as another user are not run"
else
  for case in kept missing; do
    nroot=$tmp/nobody-$case
    mkdir -p "$nroot/home/n" "$nroot/var/lib/tarvix"
    chown -R 65534:65534 "$nroot/home/n"
    if [ "$case" = kept ]; then
      TARVIX_MACHINE_REGISTRY=$nroot/var/lib/tarvix/registry "$build/tarvix-host" --initialize-device-id
      id_kept=$(md5sum <"$nroot/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId")
      message="tarvix-register: the installation identity exists; kept"
    else
      message="run '/home/n/.local/lib/tarvix/tarvix-host --initialize-device-id' once as root"
    fi
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/home/n \
      XDG_CONFIG_HOME=/home/n/.config DESTDIR="$nroot" bash "$src/install/linux/install.sh" --user \
      --build "$build" "${any[@]}" --extension-id $id1 >"$tmp/out" 2>&1 ||
      fail "install as nobody ($case): $(cat "$tmp/out")"
    grep -qF "$message" "$tmp/out" || fail "nobody ($case): $(cat "$tmp/out")"
    grep -qiE 'permission denied|CMake Error' "$tmp/out" && fail "nobody ($case): $(cat "$tmp/out")"
    [ -x "$nroot/home/n/.local/lib/tarvix/tarvix-host" ] || fail "nobody ($case): no host"
    for folder in $browsers_user; do
      expect_file "$nroot/home/n/.config/$folder/NativeMessagingHosts/com.tarvix.host.json"
    done
  done
  expect_eq "$(md5sum <"$tmp/nobody-kept/var/lib/tarvix/registry/SOFTWARE/Tarvix/InstallationId")" \
    "$id_kept" "identity kept for nobody"
  expect_gone "$tmp/nobody-missing/var/lib/tarvix/registry"
  mkdir -p "$tmp/rootonly"
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent DESTDIR="$tmp/rootonly" \
    bash "$src/install/linux/install.sh" --build "$build" "${any[@]}" --extension-id $id1 \
    >"$tmp/out" 2>&1 || status=$?
  expect_eq "$status" 1 "system-wide as nobody: status"
  grep -qF "cannot write /usr/local/lib/tarvix: a system-wide install needs root" "$tmp/out" ||
    fail "system-wide as nobody: $(cat "$tmp/out")"
  expect_eq "$(find "$tmp/rootonly" -mindepth 1)" "" "system-wide as nobody wrote"
fi

# Nothing was written into the build folder.
expect_eq "$(find "$build" -maxdepth 2 \( -name 'install_manifest*' -o -path '*/packaging/*' \) \
  -newer "$stamp")" "" "written into the build folder"
echo "install tests passed"
