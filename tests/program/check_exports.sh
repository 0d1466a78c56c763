#!/bin/bash
# Fails when the program exports its own functions: nothing loads symbols
# from it, and each exported one costs a dynamic symbol, its name and a
# lookup at every start.
#
# Usage: check_exports.sh <quillbox>
set -euo pipefail

program=$1
exported=$(nm -D --defined-only "$program" | c++filt)
own=$(grep -c 'quillbox::' <<<"$exported" || true)
if [[ "$own" -ne 0 ]]; then
  echo "$program exports $own of its own symbols ($(wc -l <<<"$exported") in all), such as:" >&2
  grep -m 5 'quillbox::' <<<"$exported" >&2
  exit 1
fi
echo "$program exports none of its own symbols ($(wc -l <<<"$exported") from the libraries' templates)"
