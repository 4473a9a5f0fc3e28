#!/bin/bash
# The bash completion of tarvix-client: what it offers after each kind of
# word (without the bash-completion package's helpers, as on a bare system).
set -u
completion=$1
# shellcheck source=/dev/null
source "$completion"
failures=0
expect() {  # "words..." expected
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvix_client
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}
expect "tarvix-client " "status probe append route check"
expect "tarvix-client pr" "probe"
expect "tarvix-client --" "--json --host --caller --help --version"
expect "tarvix-client --host /x " "status probe append route check"
expect "tarvix-client --json probe --t" "--timeout"
expect "tarvix-client probe https://a.example --route " "direct fixed pac system"
expect "tarvix-client probe https://a.example --route f" "fixed"
expect "tarvix-client probe --timeout " ""
expect "tarvix-client status --" "--json --host --caller --help"
expect "tarvix-client append --f" "--file"
expect "tarvix-client check --j" "--json"
complete -p tarvix-client | grep -q -- '-F _tarvix_client tarvix-client' || {
  echo "FAIL: not registered for tarvix-client"
  failures=$((failures + 1))
}
exit $((failures > 0))
