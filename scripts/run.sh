#!/usr/bin/env bash
# Starts the built program. Without a display (a server, a container, an SSH
# session) it starts a private Xvfb first so that the phone service and the
# typing still work, and says so.
set -euo pipefail
program="${1:?usage: run.sh PATH_TO_QUILLBOX}"
shift

if [[ -z "${DISPLAY:-}" ]]; then
  fbdir="$(mktemp -d)"
  exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1400x24 -nolisten tcp -fbdir "$fbdir" 2>/dev/null)
  xvfb_pid=$!
  read -r -t 10 number <&3 || { echo "Could not start Xvfb" >&2; exit 1; }
  export DISPLAY=":$number"
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$fbdir"' EXIT
  echo "No display found: Quillbox runs on a private Xvfb display $DISPLAY."
  echo "Its screen is in $fbdir/Xvfb_screen0 (XWD); phones can still connect and type there."
fi

"$program" "$@"
