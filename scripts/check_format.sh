#!/usr/bin/env bash
# Fails when a C++ source of the project differs from its clang-format form.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files checked"
