#!/usr/bin/env bash
# Prints the path of an nginx binary for the benchmarks, unpacked from
# Debian's nginx package into a cache folder: installing the package would
# start a web server on port 80 at every boot, and this copy runs only while
# a benchmark starts it with its own configuration.
#
#   scripts/private_nginx.sh [CACHE_DIR]   (default: build/bench-tools)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-$root/build/bench-tools}

version=$(apt-cache policy nginx 2>/dev/null | sed -n 's/^ *Candidate: //p')
if [[ -z "$version" || "$version" == "(none)" ]]; then
  echo "private_nginx: apt knows no nginx package; run 'sudo apt-get update' first" >&2
  exit 1
fi
dir="$cache/nginx-$version"
if [[ ! -x "$dir/usr/sbin/nginx" ]]; then
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  chmod 755 "$download"  # apt fetches as its own user
  (cd "$download" && apt-get download -qq "nginx=$version") >&2 ||
    { echo "private_nginx: could not download Debian's nginx $version" >&2; exit 1; }
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp"
  dpkg-deb -x "$download"/nginx_*.deb "$dir.tmp"
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
fi
"$dir/usr/sbin/nginx" -v 2>/dev/null || {
  echo "private_nginx: $dir/usr/sbin/nginx does not run (missing libraries?)" >&2
  exit 1
}
echo "$dir/usr/sbin/nginx"
