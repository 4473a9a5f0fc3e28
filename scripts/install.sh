#!/usr/bin/env bash
# Installs the host on Linux, or removes it.
#
#   scripts/install.sh [--user] [--prefix P] [--build DIR] --extension-id ID...
#   scripts/install.sh --uninstall [--user] [--prefix P]
#
# Installs tarvix-host, tarvix-client (and tarvix-pac when built) into
# P/lib/tarvix (P: /usr/local, or ~/.local with --user), writes
# native-host.json there for the extension ids, registers the host for
# Chromium and Chrome (system-wide, or for the current user with --user) and
# creates the installation identity. --uninstall removes the registrations
# and the installed files and keeps the identity and the reports. DESTDIR
# puts everything under another root (used by the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
user=0
uninstall=0
prefix=""
build=build
register=()
while (($#)); do
  case "$1" in
    --user) user=1; register+=(--user) ;;
    --uninstall) uninstall=1 ;;
    --prefix) prefix=$2; shift ;;
    --build) build=$2; shift ;;
    --extension-id) register+=(--extension-id "$2"); shift ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$prefix" ]; then
  if ((user)); then prefix=$HOME/.local; else prefix=/usr/local; fi
fi
dir=$prefix/lib/tarvix
root=${DESTDIR:-}

if ((uninstall)); then
  if [ -x "$root$dir/tarvix-register" ]; then
    "$root$dir/tarvix-register" unregister --dir "$dir" "${register[@]}"
  fi
  rm -f "$root$dir"/{tarvix-host,tarvix-client,tarvix-pac,tarvix-register,native-host.json}
  rmdir "$root$dir" 2>/dev/null || true
  echo "removed $dir and the browser registrations (identity and reports kept)"
  exit 0
fi

if [ ! -x "$build/tarvix-host" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" >/dev/null
fi
cmake --install "$build" --prefix "$prefix" >/dev/null
"$root$dir/tarvix-register" register --dir "$dir" "${register[@]}"
echo "installed into $dir and registered as com.tarvix.host"
