#!/usr/bin/env bash
# Builds and runs the unit and integration tests under each sanitizer
# flavour named on the command line (asan, tsan; see CMakePresets.json), and
# with "fuzz" runs every fuzz target of tests/fuzz (clang's libFuzzer with
# ASan and UBSan) for QUILLBOX_FUZZ_SECONDS (default 30) each, starting from
# its seeds in tests/fuzz/corpus/<target>/. Any crash or broken check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

# Each target in turn, from a scratch copy of its corpus (what libFuzzer
# adds goes there, never into the committed seeds); a crash is kept in
# build-fuzz/crashes/ and named in the output.
run_fuzz_targets() {
  local seconds=${QUILLBOX_FUZZ_SECONDS:-30}
  local out="$root/build-fuzz"
  local failed=()
  mkdir -p "$out/crashes"
  for seeds in "$root"/tests/fuzz/corpus/*/; do
    local name
    name=$(basename "$seeds")
    local work="$out/corpus/$name"
    rm -rf "$work"
    mkdir -p "$work"
    local log="$out/fuzz-$name.log"
    # libFuzzer's own exit code tells a crash (and its kind) from a clean
    # run; its fork-free mode keeps the memory within one process.
    if "$out/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/crashes/$name-" "$work" "$seeds" >"$log" 2>&1; then
      local runs
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      echo "sanitize: fuzz $name: ${runs:-?} inputs in $seconds s, nothing found"
    else
      echo "sanitize: fuzz $name FAILED (log: $log)" >&2
      grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*Test unit written to)' "$log" >&2 || tail -n 20 "$log" >&2
      failed+=("$name")
    fi
  done
  if ((${#failed[@]})); then
    echo "sanitize: fuzz targets that failed: ${failed[*]}" >&2
    return 1
  fi
}

for flavour in "$@"; do
  start=$(date +%s)
  cmake --preset "$flavour" >/dev/null
  if [[ "$flavour" == fuzz ]]; then
    cmake --build build-fuzz --target quillbox_fuzz_targets
    run_fuzz_targets
  else
    cmake --build "build-$flavour"
    ctest --test-dir "build-$flavour" --output-on-failure -j 2 -LE 'browser|form'
  fi
  echo "sanitize: $flavour passed in $(($(date +%s) - start)) s"
done
