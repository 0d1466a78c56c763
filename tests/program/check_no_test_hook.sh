#!/bin/bash
# Fails when the shipped program holds a test hook: none of the environment
# names the test-only executables read may appear in it. The test-only
# executable must hold them all, or this check would look for nothing.
#
# Usage: check_no_test_hook.sh <quillbox> <test-only executable>
set -euo pipefail

release=$1
test_only=$2
hooks=(QUILLBOX_TEST_UPDATE_BASE_URL QUILLBOX_TEST_UPDATE_EXE_URL QUILLBOX_TEST_UPDATE_CA_FILE
  QUILLBOX_TEST_UPDATE_WAIT_DIVISOR)

release_strings=$(strings -a "$release")
test_strings=$(strings -a "$test_only")
status=0
for hook in "${hooks[@]}"; do
  if ! grep -qxF "$hook" <<<"$test_strings"; then
    echo "the test-only executable $test_only lacks $hook: the check is out of date" >&2
    status=1
  fi
  if grep -qF "$hook" <<<"$release_strings"; then
    echo "the shipped program $release holds the test hook $hook" >&2
    status=1
  fi
done
if grep -qF QUILLBOX_TEST_ <<<"$release_strings"; then
  echo "the shipped program $release holds a QUILLBOX_TEST_ name" >&2
  status=1
fi
exit $status
