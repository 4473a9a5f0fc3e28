#!/usr/bin/env bash
# Runs one Windows test process under Wine for ctest: its output goes to a
# file, which is copied to ctest as it grows and until the process ends.
# Wine's desktop process, started by the first process that needs a desktop
# (the first to use WinHTTP), inherits that process's standard output and
# error and lives until the last Wine process of the run has ended. ctest
# waits for the end of a test's output, so a pipe of its own left to the
# desktop would count that test as running until then.
# Arguments: the Windows program and its arguments.
set -u
out=$(mktemp /tmp/tarvix-wine-test-XXXXXX)
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1 </dev/null &
pid=$!
tail -n +1 -s 0.1 -f --pid="$pid" "$out" &
copier=$!
# Stopped (ctest's time-out): the test process and the copier go too.
trap 'kill "$pid" "$copier" 2>/dev/null; exit 143' TERM INT
wait "$pid"
status=$?
wait "$copier"
exit "$status"
