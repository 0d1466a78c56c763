#!/usr/bin/env bash
# Builds and runs the unit and integration tests under each sanitizer
# flavour named on the command line (asan, tsan; see CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
for flavour in "$@"; do
  start=$(date +%s)
  cmake --preset "$flavour" >/dev/null
  cmake --build "build-$flavour"
  ctest --test-dir "build-$flavour" --output-on-failure -j 2 -LE 'browser|form'
  echo "sanitize: $flavour passed in $(($(date +%s) - start)) s"
done
