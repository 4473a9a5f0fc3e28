#!/usr/bin/env bash
# Builds the Windows installer package with wixl and msibuild (msitools).
# Usage: build_msi.sh STAGE VERSION OUTPUT [SIGN_KEY SIGN_CERT [TIMESTAMP_URL]]
# STAGE holds tarvix.wxs and the files it names (wixl finds them relative to
# the .wxs); VERSION is a.b.c. With a key and certificate the package is
# signed (Authenticode) before it is put in place.
set -euo pipefail
stage=$1
version=$2
output=$3
sign_key=${4:-}
sign_cert=${5:-}
timestamp=${6:-}
msi="$stage/tarvix-$version.msi.part"
rm -f "$msi"
trap 'rm -f "$msi"' EXIT

wixl -a x64 -D Version="$version" -o "$msi" "$stage/tarvix.wxs"

query() { msibuild "$msi" -q "$1"; }
# wixl writes SecureCustomProperties itself, with its upgrade properties
# only: EXTENSION_IDS is added so that it reaches the part of the
# installation that runs as the system also when a user who is not an
# administrator starts it and elevates.
query "UPDATE Property SET Value='EXTENSION_IDS;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE Property='SecureCustomProperties'"
# Every build has a product code of its own: a rebuild of the same version
# replaces the installed one (the upgrade's maximum version inclusive)
# instead of being installed beside it into the same folder.
# (Attributes is part of the row's key: the row is stored again.)
upgrade_code=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
query "DELETE FROM Upgrade WHERE ActionProperty='WIX_UPGRADE_DETECTED'"
query "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# wixl numbers a custom action placed before a standard action right after
# the last action it placed itself: the deferred actions came out at 1402 and
# 1403, before InstallInitialize and the files they start, and the remembered
# ids' action at 1, before the search that finds them. They are given their
# places here.
for row in UseRememberedExtensionIds:99 WriteManifests:6401 InitializeDeviceId:6402; do
  query "UPDATE InstallExecuteSequence SET Sequence=${row##*:} WHERE Action='${row%%:*}'"
done
if [ -n "$sign_key" ]; then
  bash "$(dirname "$0")/sign.sh" "$sign_key" "$sign_cert" "$msi" "$timestamp"
fi
mv "$msi" "$output"
