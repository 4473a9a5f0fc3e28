#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, quietly and only
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  unicode-data
  libssl-dev libc-ares-dev
  openssl squid-openssl tinyproxy stunnel4 apache2-utils strace
  lintian rpm
  rsyslog
  duktape-dev libcurl4-openssl-dev libglib2.0-dev libseccomp-dev
  gsettings-desktop-schemas libglib2.0-bin
  chromium
)
# The Windows installer package is built with wixl and msibuild, and signed
# (when asked) with osslsigncode.
packages+=(wixl msitools osslsigncode)
# Wine runs the Windows build's tests. Its SChannel needs libgnutls30, a
# Recommends of libwine, so it is installed with its recommendations.
wine_packages=(wine wine64)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

wine_missing=()
for p in "${wine_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    wine_missing+=("$p")
  fi
done

if ((${#missing[@]} + ${#wine_missing[@]})); then
  echo "Installing: ${missing[*]} ${wine_missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
  if ((${#missing[@]})); then
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
  if ((${#wine_missing[@]})); then
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${wine_missing[@]}" >/dev/null
  fi
fi
