#!/usr/bin/env bash
# Authenticode signing of the Windows build's outputs: the build's own
# programs and package are unsigned unless it was given a key (then they
# verify against its certificate); the build's signing script signs copies of
# them with a throw-away certificate, osslsigncode verifies each against that
# certificate, refuses it against another, and finds a copy changed after
# signing broken.
# Usage: sign_windows_test.sh SIGN_SH BUILD_CERT FILE...
# BUILD_CERT is the certificate the build signs with, or "" for none.
set -euo pipefail
sign=$1
build_cert=$2
shift 2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d /tmp/tarvix-sign-windows-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# Verifies FILE against CERT as the only trusted root (osslsigncode's output
# in $tmp/verify.log); exit status 0 only for a verified signature.
verify() {  # FILE CERT
  osslsigncode verify -CAfile "$2" -in "$1" >"$tmp/verify.log" 2>&1
}

# A throw-away code-signing certificate, and another to check that
# verification needs the right one.
for who in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvix test $who" \
    -addext extendedKeyUsage=codeSigning -keyout "$tmp/$who.key" -out "$tmp/$who.pem" \
    >/dev/null 2>&1 || fail "making the $who's certificate"
done

for file in "$@"; do
  base=$(basename "$file")
  if [ -z "$build_cert" ]; then
    ! verify "$file" "$tmp/signer.pem" || fail "$base is signed by a build given no key"
    grep -qE "No signature found|has no signature" "$tmp/verify.log" || fail "$base: $(cat "$tmp/verify.log")"
  else
    verify "$file" "$build_cert" || fail "$base does not verify: $(cat "$tmp/verify.log")"
  fi

  copy="$tmp/$base"
  cp "$file" "$copy"
  bash "$sign" "$tmp/signer.key" "$tmp/signer.pem" "$copy" || fail "signing $base"
  [ ! -e "$copy.signed.part" ] || fail "$base: the signing left its temporary file"
  verify "$copy" "$tmp/signer.pem" || fail "signed $base does not verify: $(cat "$tmp/verify.log")"
  grep -q "Signer's certificate:" "$tmp/verify.log" && grep -q "Tarvix test signer" "$tmp/verify.log" ||
    fail "signed $base: no signer in: $(cat "$tmp/verify.log")"
  ! verify "$copy" "$tmp/stranger.pem" || fail "signed $base verifies against another certificate"

  # One byte changed in the middle of the signed content.
  python3 -c '
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(os.path.getsize(sys.argv[1]) // 3)
    b = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([b[0] ^ 0x01]))
' "$copy"
  ! verify "$copy" "$tmp/signer.pem" || fail "$base changed after signing still verifies"
done
echo "signing of the Windows outputs: all cases passed"
