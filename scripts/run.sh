#!/usr/bin/env bash
# Starts the program built in BUILD_DIR (`make run`). Without a display (a
# server, a container, an SSH session) it starts a private Xvfb first so
# that the phone service and the typing still work, and says so.
#
#   scripts/run.sh BUILD_DIR [PROGRAM ARGUMENTS...]
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR [ARGUMENTS...]}"
shift
path_file="$build/quillbox-program.path"
if [[ ! -f "$path_file" ]]; then
  echo "run.sh: $path_file is missing: build the program first (make run)" >&2
  exit 1
fi
program=$(<"$path_file")
if [[ ! -x "$program" ]]; then
  echo "run.sh: $program (named in $path_file) is not built: build the program first (make run)" >&2
  exit 1
fi

if [[ -n "${DISPLAY:-}" ]]; then
  exec "$program" "$@"
fi

fbdir="$(mktemp -d)"
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1920x1400x24 -nolisten tcp -fbdir "$fbdir" 2>/dev/null)
xvfb_pid=$!
read -r -t 10 number <&3 || { echo "Could not start Xvfb" >&2; exit 1; }
export DISPLAY=":$number"
program_pid=""
cleanup() {
  [[ -z "$program_pid" ]] || kill -TERM "$program_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$fbdir"
}
trap cleanup EXIT
# A signal ends the program too; the display goes with this script.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
echo "No display found: Quillbox runs on a private Xvfb display $DISPLAY."
echo "Its screen is in $fbdir/Xvfb_screen0 (XWD); phones can still connect and type there."

# In the background so that a signal reaches this script while the program runs.
"$program" "$@" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
program_pid=""
exit "$status"
