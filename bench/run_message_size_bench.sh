#!/usr/bin/env bash
# What a phone message costs beyond its keystrokes, through the whole path:
# WebSocket frames into the web-service harness, the input engine, XTest into
# the GTK recorder on a private Xvfb. Types the same text as one-character
# messages (what debounced typing sends) and as 40-character ones, and prints
# the server's CPU time per character and the typing rate of each, then their
# ratios (no page requests meanwhile). BUILD_DIR (default: build) is the build measured.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" bench
build=${1:-$root/build}
chars=${CHARS:-20000}
cmake --build "$root/build" --target quillbox_page_latency_bench quillbox_recorder
if [[ "$build" != "$root/build" ]]; then
  cmake --build "$build" --target quillbox_web_harness
fi
run() {
  "$root/build/bench/quillbox_page_latency_bench" --harness "$build/tests/quillbox_web_harness" \
    --recorder "$root/build/tests/quillbox_recorder" --chars "$chars" --message-chars "$1" --no-page-requests \
    "$root/bench/corpus-ascii.txt"
}
one=$(run 1)
forty=$(run 40)
echo "== 1-character messages"; echo "$one"
echo "== 40-character messages"; echo "$forty"
cpu() { sed -n 's/^server CPU *\([0-9.]*\) us.*/\1/p' <<<"$1"; }
rate() { sed -n 's/^typing .* \([0-9]*\) chars\/s.*/\1/p' <<<"$1"; }
awk -v a="$(cpu "$one")" -v b="$(cpu "$forty")" -v ra="$(rate "$one")" -v rb="$(rate "$forty")" 'BEGIN {
  printf "server CPU per character, 1- / 40-character messages: %.2f\n", a / b
  printf "typing rate, 1- / 40-character messages: %.2f\n", ra / rb
}'
