#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the generated
# Unicode tables and the formatting, checks the thread-safety annotations
# with clang's analysis, builds and runs every test, runs them
# again under AddressSanitizer and UndefinedBehaviorSanitizer, builds the
# Windows program and tests with mingw-w64 and runs them under Wine
# (scripts/test_wine.sh), and runs every fuzz target for a bounded time.
# `--only STAGE` runs one stage (repeat it, or give a comma-separated list,
# for several); the dependencies are installed first in every case.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${TARVIX_FUZZ_SECONDS:-15}
all_stages=(lint threads release asan wine fuzz)

usage() {
  cat <<EOF
Usage: scripts/test.sh [--only STAGE[,STAGE...]]... [--help]

Runs the stages in this order (all of them without --only):
  lint     the generated Unicode tables match the Unicode data files; formatting
  threads  clang's thread-safety analysis (-Wthread-safety, warnings as errors) of every
           source, tests included, compiled for its diagnostics only
  release  Release build (warnings as errors) and every test
  asan     Debug build under AddressSanitizer and UndefinedBehaviorSanitizer, every test
  wine     Windows build (mingw-w64) and its tests under Wine (scripts/test_wine.sh)
  fuzz     every fuzz target for ${fuzz_seconds}s (TARVIX_FUZZ_SECONDS), in parallel, under the sanitizers
EOF
}

declare -A chosen=()
while [ $# -gt 0 ]; do
  case $1 in
    --only)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      IFS=, read -ra names <<<"$2"
      for name in "${names[@]}"; do
        case " ${all_stages[*]} " in
          *" $name "*) chosen[$name]=1 ;;
          *) echo "unknown stage: $name" >&2; usage >&2; exit 2 ;;
        esac
      done
      shift 2 ;;
    --only=*) set -- --only "${1#--only=}" "${@:2}" ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ ${#chosen[@]} -eq 0 ]; then
  for name in "${all_stages[@]}"; do chosen[$name]=1; done
fi

step() { printf '\n== %s\n' "$*"; }

# How long each stage took, printed at the end (also when one fails).
timings=()
stage_start=
stage_name=
begin() { stage_name=$1; stage_start=$SECONDS; }
end() { timings+=("$(printf '%-8s %4d s' "$stage_name" $((SECONDS - stage_start)))"); stage_name=; }
report_times() {
  local status=$?
  [ -z "$stage_name" ] || timings+=("$(printf '%-8s %4d s (failed)' "$stage_name" $((SECONDS - stage_start)))")
  printf '\n-- stage durations:\n'
  printf '   %s\n' "${timings[@]}"
  printf '   %-8s %4d s\n' total "$SECONDS"
  exit "$status"
}
trap report_times EXIT

begin deps
step "dependencies"
scripts/deps.sh
end

stage_lint() {
  step "generated Unicode tables match the Unicode data files"
  python3 tools/gen_unicode_tables.py --check

  step "formatting"
  mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v '^src/unicode/unicode_tables.cc$')
  clang-format --dry-run --Werror "${sources[@]}"
}

# Every translation unit of a clang build (its warning list adds
# -Wthread-safety) compiled without code generation: the analysis sees the
# tests and fakes too, which the fuzz build leaves out, at a fraction of the
# cost of a full build.
stage_threads() {
  step "thread-safety analysis (clang, warnings as errors), every source for its diagnostics only"
  CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTARVIX_WERROR=ON >/dev/null
  python3 tools/syntax_check.py build-clang --jobs "$jobs"
}

stage_release() {
  step "build (Release, warnings as errors) and test"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_WERROR=ON >/dev/null
  ninja -C build
  (cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
}

stage_asan() {
  step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=ON -DTARVIX_WERROR=ON >/dev/null
  ninja -C build-asan
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 600)
}

# The full Windows build compiles every source of the portable logic library
# with the same flags as a logic-only cross-build would, so it needs no
# build of its own.
stage_wine() {
  step "Windows build (mingw-w64) and tests under Wine"
  bash scripts/test_wine.sh
}

stage_fuzz() {
  step "fuzz targets, ${fuzz_seconds}s each, ${jobs} at a time, under the sanitizers"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIX_FUZZ=ON -DTARVIX_SANITIZE=ON -DTARVIX_WERROR=ON -DTARVIX_TESTS=OFF >/dev/null
  ninja -C build-fuzz
  shopt -s nullglob
  local fuzzers=() fuzzer name corpus seeds failed=0
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    if [ -x "$fuzzer" ]; then fuzzers+=("$fuzzer"); fi
  done
  for fuzzer in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    name=$(basename "$fuzzer")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    if [ -d "fuzz/seeds/${name#fuzz_}" ]; then seeds=("fuzz/seeds/${name#fuzz_}"); fi
    rm -f "build-fuzz/$name.status"
    (
      status=0
      "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" \
        >"build-fuzz/$name.log" 2>&1 || status=$?
      echo "$status" >"build-fuzz/$name.status"
    ) &
  done
  wait
  for fuzzer in "${fuzzers[@]}"; do
    name=$(basename "$fuzzer")
    if [ "$(cat "build-fuzz/$name.status" 2>/dev/null)" != 0 ]; then
      tail -n 60 "build-fuzz/$name.log"
      echo "$name failed" >&2
      failed=1
    else
      echo "-- $name: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$name.log" | awk '{print $2}') runs"
    fi
  done
  return "$failed"
}

for name in "${all_stages[@]}"; do
  [ -n "${chosen[$name]:-}" ] || continue
  begin "$name"
  "stage_$name"
  end
done

if [ ${#chosen[@]} -eq ${#all_stages[@]} ]; then
  step "all tests passed"
else
  step "passed: $(for name in "${all_stages[@]}"; do [ -n "${chosen[$name]:-}" ] && printf '%s ' "$name"; done)"
fi
