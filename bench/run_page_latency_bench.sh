#!/usr/bin/env bash
# Builds the page-latency benchmark and runs it against the web-service
# harness of BUILD_DIR (default: build), typing 5,000 characters of the
# mixed corpus from one phone, then from two at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" bench
build=${1:-$root/build}
cmake --build "$root/build" --target quillbox_page_latency_bench quillbox_recorder
if [[ "$build" != "$root/build" ]]; then
  cmake --build "$build" --target quillbox_web_harness quillbox_recorder
fi
for phones in 1 2; do
  echo "== $phones phone(s)"
  "$root/build/bench/quillbox_page_latency_bench" --harness "$build/tests/quillbox_web_harness" \
    --recorder "$root/build/tests/quillbox_recorder" --chars 5000 --phones "$phones" "$root/bench/corpus.txt"
done
