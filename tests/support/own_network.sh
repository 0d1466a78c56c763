#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only loopback up,
# and a mount namespace whose /tmp/.X11-unix is its own.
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
  # An X server started here is the first of its network, so it calls
  # itself :0, as do those of every other run; their socket files would
  # take each other's place in the one /tmp/.X11-unix, and a sandboxed web
  # process (which reaches the display only through that file) would meet
  # another run's server or none. The folder is this namespace's own.
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null ||
    echo "own_network: /tmp/.X11-unix stays shared (no tmpfs could be mounted on it)" >&2
  exec "$@"
fi
namespace=(unshare --net --mount)
[[ $(id -u) -eq 0 ]] || namespace=(unshare --map-root-user --net --mount)
if "${namespace[@]}" true 2>/dev/null; then
  exec env QUILLBOX_OWN_NETWORK=1 "${namespace[@]}" bash "$0" "$@"
fi
if [[ "${QUILLBOX_OWN_NETWORK_REQUIRED:-}" == 1 ]]; then
  echo "skipped: no network namespace can be made here (${namespace[*]})"
  exit 77
fi
echo "own_network: no network namespace can be made here (${namespace[*]}); running in the machine's network" >&2
exec "$@"
