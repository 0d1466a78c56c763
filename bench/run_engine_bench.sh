#!/usr/bin/env bash
# Builds the input-engine benchmark and runs it on the ASCII corpus: the
# cost per character of one-character messages (what debounced typing
# sends) against 40-character ones, with the default rules and without.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" bench
build=${1:-$root/build}
cmake --build "$build" --target quillbox_engine_bench
"$build/bench/quillbox_engine_bench" --sizes 1,40 "$root/bench/corpus-ascii.txt"
"$build/bench/quillbox_engine_bench" --sizes 1,40 --no-rules "$root/bench/corpus-ascii.txt"
