#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: naming and a few bug-prone checks) over the
# program's sources, with the compile commands of the build folder $1.
set -euo pipefail
build=${1:?usage: check_tidy.sh BUILD_DIR}
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp')
jobs=$(nproc)
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-error 2>/dev/null
echo "tidy: ${#files[@]} files checked"
