#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only loopback up.
# The whole-program tests run in one: the program's single-instance socket
# (abstract, so per network namespace), its port and its X display's
# abstract socket then never meet another test run's, nor a user's running
# Quillbox. Where no namespace can be made it runs the command as it is,
# and says so, unless QUILLBOX_OWN_NETWORK_REQUIRED=1 (then it exits 77,
# ctest's skip).
#
#   own_network.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ "${QUILLBOX_OWN_NETWORK:-}" == 1 ]]; then
  ip link set lo up
  exec "$@"
fi
namespace=(unshare --net)
[[ $(id -u) -eq 0 ]] || namespace=(unshare --map-root-user --net)
if "${namespace[@]}" true 2>/dev/null; then
  exec env QUILLBOX_OWN_NETWORK=1 "${namespace[@]}" bash "$0" "$@"
fi
if [[ "${QUILLBOX_OWN_NETWORK_REQUIRED:-}" == 1 ]]; then
  echo "skipped: no network namespace can be made here (${namespace[*]})"
  exit 77
fi
echo "own_network: no network namespace can be made here (${namespace[*]}); running in the machine's network" >&2
exec "$@"
