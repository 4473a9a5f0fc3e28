#!/usr/bin/env bash
# Signs a Windows program or installer package in place with Authenticode
# (osslsigncode, SHA-256), with a PEM key and certificate (chain).
# Usage: sign.sh KEY CERT FILE [TIMESTAMP_URL]
set -euo pipefail
key=$1
cert=$2
file=$3
timestamp=${4:-}
signed="$file.signed.part"
rm -f "$signed"
trap 'rm -f "$signed"' EXIT
args=(sign -h sha256 -n Tarvix -certs "$cert" -key "$key")
[ -z "$timestamp" ] || args+=(-ts "$timestamp")
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null
mv "$signed" "$file"
