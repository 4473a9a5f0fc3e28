#!/usr/bin/env bash
# A configure without a build type gives an optimised build; an explicit
# type is kept, on the first configure and on a later one without it.
# Usage: default_build_type_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d /tmp/tarvix-build-type-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cached_type() { sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$1/CMakeCache.txt"; }
flags_of() { sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:STRING=//p' "$1/CMakeCache.txt"; }
configure() { cmake -S "$src" -B "$1" -G Ninja -DTARVIX_LOGIC_ONLY=ON -DTARVIX_TESTS=OFF "${@:2}" \
  >"$1.log" 2>&1 || { cat "$1.log"; fail "configure $*"; }; }

# dir | first configure's arguments | type wanted after it and after a bare reconfigure
while read -r name args want; do
  [ "$args" = - ] && args=""
  # shellcheck disable=SC2086
  configure "$tmp/$name" $args
  [ "$(cached_type "$tmp/$name")" = "$want" ] || fail "$name: type $(cached_type "$tmp/$name"), want $want"
  configure "$tmp/$name"
  [ "$(cached_type "$tmp/$name")" = "$want" ] || fail "$name reconfigured: $(cached_type "$tmp/$name")"
done <<'CASES'
bare - Release
debug -DCMAKE_BUILD_TYPE=Debug Debug
relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo RelWithDebInfo
CASES

# The compile command of the bare configure carries the optimisation flags.
grep -q -- '-O[23s]' <<<"$(flags_of "$tmp/bare")" || fail "release flags: $(flags_of "$tmp/bare")"
command=$(grep -m1 -o '"command": "[^"]*"' "$tmp/bare/compile_commands.json")
grep -q -- ' -O[23s] ' <<<"$command" || fail "no optimisation in: $command"
echo "build type tests passed"
