#!/usr/bin/env bash
# Builds Quillbox and runs the typing benchmark against xdotool, libfakekey
# and the raw XTest floor; with --chromium, also types into a Chromium
# textarea. RUNS (default 1) times each, the peers taking turns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" bench
cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
cmake --build "$root/build" --target quillbox_typing_bench quillbox_fakekey_type quillbox_xtest_type quillbox_recorder
bench="$root/build/bench/quillbox_typing_bench"
"$bench" --recorder "$root/build/tests/quillbox_recorder" --fakekey "$root/build/bench/quillbox_fakekey_type" \
  --xtest "$root/build/bench/quillbox_xtest_type" --runs "${RUNS:-1}" "$root/bench/corpus.txt" "$root/bench/corpus-ascii.txt"
if [[ "${1:-}" == "--chromium" ]]; then
  "$bench" --target-cmd "node $root/tests/tools/chromium_target.mjs" --only quillbox "$root/bench/corpus.txt"
fi
