#!/usr/bin/env bash
# Starts the program exactly as `make run` does, after the build: the last
# command `make -n run` prints, from the source folder, with no display and
# in a network namespace of its own (tests/support/own_network.sh), so that
# its default port and single-instance socket never meet a user's running
# Quillbox. Passes once the phone page answers on the program's port and
# the program and its private Xvfb end when the command is stopped.
#
#   QUILLBOX_OWN_NETWORK_REQUIRED=1 own_network.sh make_run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

fail() {
  echo "make run: $*" >&2
  exit 1
}

[[ "${QUILLBOX_OWN_NETWORK:-}" == 1 ]] ||
  fail "run it through tests/support/own_network.sh: it needs a network namespace of its own"

# What `make run` runs once the build is done.
command=$(make -s -n -C "$src" --no-print-directory run BUILD_DIR="$build" | tail -n 1)
[[ "$command" == "bash scripts/run.sh $build" ]] ||
  fail "its last step is '$command', not the start script this test runs"

work=$(mktemp -d)
program=$(<"$build/quillbox-program.path") || fail "the build names no program ($build/quillbox-program.path)"
config="$(dirname "$program")/config.json"
# The program keeps config.json beside itself: leave a user's file as it was.
had_config=0
if [[ -f "$config" ]]; then
  had_config=1
  cp -p "$config" "$work/config.json.saved"
fi
run_pid=""
cleanup() {
  set +e
  if [[ -n "$run_pid" ]]; then
    kill -KILL -- "-$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  if ((had_config)); then
    cp -p "$work/config.json.saved" "$config"
  else
    rm -f "$config" "$config.tmp"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=9999
if ((had_config)); then
  port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("Port", 9999))' "$config" 2>/dev/null ||
    echo 9999)
fi

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export NO_AT_BRIDGE=1

cd "$src"
setsid bash -c "$command" >"$work/run.log" 2>&1 </dev/null &
run_pid=$!

# The phone page's status line, or nothing while the port is closed.
page_status() {
  local line
  { exec 4<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&4
  IFS= read -r -t 5 line <&4 || line=""
  exec 4<&-
  printf '%s' "${line%$'\r'}"
}

deadline=$((SECONDS + 90))
answer=""
until answer=$(page_status) && [[ -n "$answer" ]]; do
  kill -0 "$run_pid" 2>/dev/null || fail "it ended before its phone page answered; it printed:
$(cat "$work/run.log")"
  ((SECONDS < deadline)) || fail "no phone page on port $port after 90 s; it printed:
$(cat "$work/run.log")"
  sleep 0.2
done
[[ "$answer" == "HTTP/1.1 200 OK" ]] || fail "the phone page answered '$answer'"
grep -q 'No display found' "$work/run.log" || fail "it did not say that it started a private display:
$(cat "$work/run.log")"

# Whether a process of the start command's group still runs (zombies aside).
group_alive() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    IFS= read -r line 2>/dev/null <"$stat" || continue
    read -r -a fields <<<"${line##*) }"
    [[ "${fields[0]}" != Z && "${fields[2]}" == "$run_pid" ]] && return 0
  done
  return 1
}

# Stopping the command ends the program and its private display.
kill -TERM "$run_pid"
deadline=$((SECONDS + 30))
while group_alive; do
  ((SECONDS < deadline)) || fail "the program or its Xvfb still runs 30 s after the start script was stopped:
$(ps -o pid,args -g "$run_pid" 2>/dev/null)"
  sleep 0.1
done
wait "$run_pid" 2>/dev/null || true
run_pid=""
echo "make run: the phone page answered on port $port ($answer); the program and its display ended when stopped"
