#!/usr/bin/env bash
# Installs the host on Linux, or removes it.
#
#   install/linux/install.sh [--user] [--prefix P] [--build DIR] [--any-build] --extension-id ID...
#   install/linux/install.sh --uninstall [--user] [--prefix P]
#   install/linux/install.sh --help
#
# Installs tarvix-host, tarvix-client (and tarvix-pac when built) into
# P/lib/tarvix (P: /usr/local, or ~/.local with --user) with tarvix-register,
# links P/bin/tarvix-client to the client, writes native-host.json for the
# extension ids, registers the host for Chromium, Chrome and Edge
# (system-wide, or for the current user with --user) and creates the
# installation identity. Every argument is checked, and the destination
# found writable, before anything is written; nothing is written into the
# build folder (the files are copied, not installed through CMake). The
# build must be optimised (Release, RelWithDebInfo or MinSizeRel) unless
# --any-build is given; a missing build is made as Release first.
# --uninstall removes the registrations, the installed files and the folders
# they leave empty, says what it removed, and keeps the identity and the
# reports. DESTDIR puts everything under another root (used by the tests).
set -euo pipefail
cd "$(dirname "$0")/../.."
me=install.sh
usage="usage: install/linux/install.sh [--user] [--prefix P] [--build DIR] [--any-build] --extension-id ID...
       install/linux/install.sh --uninstall [--user] [--prefix P]
       install/linux/install.sh --help"
die() { echo "$me: $1" >&2; exit "${2:-2}"; }
usage_error() { printf '%s: %s\n%s\n' "$me" "$1" "$usage" >&2; exit 2; }

user=0
uninstall=0
any_build=0
prefix=""
build=build
ids=()
while (($#)); do
  case "$1" in
    --user) user=1 ;;
    --uninstall) uninstall=1 ;;
    --any-build) any_build=1 ;;
    --prefix | --build | --extension-id)
      if (($# < 2)) || [ -z "$2" ] || [[ $2 == --* ]]; then usage_error "$1 needs a value"; fi
      case "$1" in
        --prefix) prefix=$2 ;;
        --build) build=$2 ;;
        --extension-id) ids+=("$2") ;;
      esac
      shift
      ;;
    -h | --help) echo "$usage"; exit 0 ;;
    *) usage_error "unknown argument $1" ;;
  esac
  shift
done
if [ -z "$prefix" ]; then
  if ((user)); then prefix=$HOME/.local; else prefix=/usr/local; fi
fi
[[ $prefix == /* ]] || usage_error "--prefix must be an absolute path: $prefix"
prefix=${prefix%/}
dir=$prefix/lib/tarvix
link=$prefix/bin/tarvix-client
root=${DESTDIR:-}
register_args=(--dir "$dir")
((user)) && register_args+=(--user)

if ((uninstall)); then
  ((${#ids[@]} == 0)) || usage_error "--uninstall takes no --extension-id"
  removed=0
  if [ -x "$root$dir/tarvix-register" ]; then
    out=$("$root$dir/tarvix-register" unregister "${register_args[@]}")
    [ -z "$out" ] || { echo "$out"; removed=1; }
  fi
  if [ -L "$root$link" ] && [ "$(readlink "$root$link")" = ../lib/tarvix/tarvix-client ]; then
    rm -f "$root$link"
    echo "removed $link"
    removed=1
    rmdir "$root$prefix/bin" 2>/dev/null && echo "removed empty folder $prefix/bin"
  fi
  for f in tarvix-host tarvix-client tarvix-pac tarvix-register; do
    if [ -e "$root$dir/$f" ]; then
      rm -f "$root$dir/$f"
      echo "removed $dir/$f"
      removed=1
    fi
  done
  if [ -d "$root$dir" ] && rmdir "$root$dir" 2>/dev/null; then
    echo "removed empty folder $dir"
    removed=1
  fi
  if ((removed)); then
    echo "uninstalled from $dir (the installation identity and the reports are kept)"
  else
    echo "nothing to remove: no installation in $dir"
  fi
  exit 0
fi

# The extension ids, all checked before anything is written.
((${#ids[@]})) || usage_error "at least one --extension-id is needed"
for id in "${ids[@]}"; do
  [[ $id =~ ^[a-p]{32}$ ]] || die "\"$id\" is not an extension id (32 letters a-p)"
done

# The build: the list of programs CMake wrote, from an optimised build.
programs_file=$build/packaging/programs
if [ ! -f "$programs_file" ]; then
  [ -e "$build" ] && [ ! -w "$build" ] && die "$build holds no finished build and cannot be written" 1
  echo "$me: building $build (Release)" >&2
  scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
sanitize=$(sed -n 's/^TARVIX_SANITIZE:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if ((!any_build)); then
  case "$build_type" in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) die "$build is not an optimised build (build type '${build_type}'); configure it with -DCMAKE_BUILD_TYPE=Release, give another --build, or --any-build" ;;
  esac
  [ "$sanitize" != ON ] || die "$build is a sanitizer build; give another --build, or --any-build"
fi
mapfile -t programs <"$programs_file"
for p in "${programs[@]}"; do
  [ -x "$p" ] && [ -r "$p" ] || die "$p is not built (ninja -C $build), or cannot be read" 1
done

# The destination: each folder written must be writable, or creatable.
writable() {  # the nearest existing folder at or above $1 is writable
  local d=$1
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  [ -d "$d" ] && [ -w "$d" ]
}
if ((user)); then
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  targets=("$dir" "$prefix/bin" "$config/chromium" "$config/google-chrome" "$config/microsoft-edge")
else
  targets=("$dir" "$prefix/bin" /etc/chromium /etc/opt/chrome /etc/opt/edge)
fi
for t in "${targets[@]}"; do
  if ! writable "$root$t"; then
    if ((user)); then die "cannot write $t" 1; fi
    die "cannot write $t: a system-wide install needs root (--user installs for you alone)" 1
  fi
done
if { [ -e "$root$link" ] || [ -L "$root$link" ]; } && { [ ! -L "$root$link" ] || [ "$(readlink "$root$link")" != ../lib/tarvix/tarvix-client ]; }; then
  die "$link exists and is not this installation's link; remove it first" 1
fi

# Copy under temporary names, then rename into place: an interrupted copy
# leaves no half-written program; a failure before the registration removes
# what this run created.
created_dir=0
[ -d "$root$dir" ] || created_dir=1
cleanup() {
  rm -f "$root$dir"/.tarvix-new.*
  if ((created_dir)); then
    rm -f "$root$dir"/{tarvix-host,tarvix-client,tarvix-pac,tarvix-register,native-host.json}
    rmdir "$root$dir" 2>/dev/null || true
  fi
}
trap cleanup ERR
mkdir -p "$root$dir"
names=()
for p in "${programs[@]}" install/linux/tarvix-register; do
  name=$(basename "$p")
  install -m 0755 "$p" "$root$dir/.tarvix-new.$name"
  names+=("$name")
done
for name in "${names[@]}"; do
  mv -f "$root$dir/.tarvix-new.$name" "$root$dir/$name"
done
if ! "$root$dir/tarvix-register" register "${register_args[@]}" \
  $(printf -- '--extension-id %s ' "${ids[@]}"); then
  cleanup
  if ((created_dir)); then die "registration failed; nothing left installed in $dir" 1; fi
  die "registration failed; the programs in $dir were replaced but are not registered" 1
fi
trap - ERR
mkdir -p "$root$prefix/bin"
ln -sfn ../lib/tarvix/tarvix-client "$root$link"
echo "installed into $dir, $link, and registered as com.tarvix.host"
