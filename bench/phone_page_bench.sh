#!/usr/bin/env bash
# Serves the phone page from the web-service harness of BUILD_DIR (default:
# build) and the same bytes from a private nginx (scripts/private_nginx.sh:
# 2 workers, its own configuration in a temporary folder, on 127.0.0.1
# only), and loads both with wrk at 1, 16 and 64 connections. Prints requests per second and Quillbox's share of
# nginx's rate, and the processor time each server spent per request (user
# and system time of all its threads, from /proc), which other load on the
# machine hardly changes. The two servers take turns, ROUNDS times for each
# number of connections; the best run of each counts.
#
#   bench/phone_page_bench.sh [BUILD_DIR] [SECONDS_PER_RUN] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-5}
rounds=${3:-3}

bash "$root/scripts/setup.sh" bench
nginx_bin=$(bash "$root/scripts/private_nginx.sh")

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target quillbox_web_harness >/dev/null
harness_bin="$build/tests/quillbox_web_harness"

tmp=$(mktemp -d /tmp/quillbox-page-bench.XXXXXX)
harness_pid=""
nginx_pid=""
cleanup() {
  set +e
  exec 3>&-
  if [[ -n "$harness_pid" ]]; then
    kill "$harness_pid" 2>/dev/null
    wait "$harness_pid" 2>/dev/null
  fi
  if [[ -n "$nginx_pid" ]]; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
nginx_port=$((port + 1))

# The harness runs until its standard input closes; a FIFO keeps it open.
echo '{"Language": "en-US", "ShortcutPadEnabled": true}' >"$tmp/config.json"
mkfifo "$tmp/stdin"
"$harness_bin" --port "$port" --dir "$tmp" <"$tmp/stdin" >"$tmp/harness.out" 2>"$tmp/harness.err" &
harness_pid=$!
exec 3>"$tmp/stdin"
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/.*"event":"started".*"url":"\([^"]*\)".*/\1/p' "$tmp/harness.out")
  [[ -n "$url" ]] && break
  kill -0 "$harness_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "phone_page_bench: the harness did not start:" >&2
  cat "$tmp/harness.out" "$tmp/harness.err" >&2
  exit 1
fi
key=${url##*k=}
cookie="Cookie: quillboxKey=$key"
quillbox_url="http://127.0.0.1:$port/"
nginx_url="http://127.0.0.1:$nginx_port/"

mkdir -p "$tmp/www" "$tmp/nginx"
curl -sf -H "$cookie" "$quillbox_url" -o "$tmp/www/index.html"
chmod -R a+rX "$tmp"
cat >"$tmp/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location / {
      default_type "text/html; charset=utf-8";
      try_files /index.html =404;
    }
  }
}
EOF
"$nginx_bin" -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf "$nginx_url" -o "$tmp/nginx-copy.html" && break
  sleep 0.1
done
if ! cmp -s "$tmp/www/index.html" "$tmp/nginx-copy.html"; then
  echo "phone_page_bench: nginx does not serve the same bytes" >&2
  cat "$tmp/nginx/error.log" >&2
  exit 1
fi
echo "page: $(wc -c <"$tmp/www/index.html") bytes; best of $rounds runs of $seconds s; $(nproc) cores"

# Processor time, in clock ticks, of every thread of the given processes.
ticks() {
  local total=0 pid task fields
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      read -r -a fields <"$task/stat" || continue
      total=$((total + fields[13] + fields[14]))
    done
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# "requests/s microseconds-per-request" of one wrk run against a server
# whose processes are named in the variable $pids_var.
run() {
  local connections=$1 target=$2 pids_var=$3
  shift 3
  local threads=$((connections < 2 ? 1 : 2))
  local -a pids
  read -r -a pids <<<"${!pids_var}"
  local before after out
  before=$(ticks "${pids[@]}")
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" "$@" "$target")
  after=$(ticks "${pids[@]}")
  awk -v spent=$((after - before)) -v hz="$hz" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%s %.1f\n", rate, (requests > 0 ? spent * 1e6 / hz / requests : 0) }' <<<"$out"
}

quillbox_pids="$harness_pid"
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# The better of two "rate cpu" pairs: the higher rate, the lower time.
best() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
  printf "%s %s\n", (x[1] + 0 > y[1] + 0 ? x[1] : y[1]), (x[2] + 0 > 0 && x[2] + 0 < y[2] + 0 ? x[2] : y[2]) }'; }

printf '%-12s %14s %14s %8s %16s %14s\n' connections quillbox_rps nginx_rps ratio quillbox_us/req nginx_us/req
for connections in 1 16 64; do
  quillbox="0 0"
  nginx="0 0"
  for ((round = 0; round < rounds; round++)); do
    quillbox=$(best "$quillbox" "$(run "$connections" "$quillbox_url" quillbox_pids -H "$cookie")")
    nginx=$(best "$nginx" "$(run "$connections" "$nginx_url" nginx_pids)")
  done
  read -r q_rate q_cpu <<<"$quillbox"
  read -r n_rate n_cpu <<<"$nginx"
  ratio=$(awk -v q="$q_rate" -v n="$n_rate" 'BEGIN { printf "%.2f", (n > 0 ? q / n : 0) }')
  printf '%-12s %14s %14s %8s %16s %14s\n' "$connections" "$q_rate" "$n_rate" "$ratio" "$q_cpu" "$n_cpu"
done
