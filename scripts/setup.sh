#!/usr/bin/env bash
# Installs what Quillbox needs on Debian 12, for one purpose:
#   setup.sh run    building, running and packaging the program (make run, make package)
#   setup.sh test   that, and everything `make test` uses
#   setup.sh bench  that, and what only the benchmarks use (bench/*.sh call it)
# Idempotent: when every package is present it only checks and returns.
# Nothing installed here is left enabled as a service or listening.
set -euo pipefail

purpose=${1:-run}

run_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev file
  nlohmann-json3-dev libicu-dev libssl-dev libsodium-dev
  libboost1.81-dev libqrcodegencpp-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev
  # make run without a display starts a private Xvfb.
  xvfb xauth
  # The build embeds the phone page's crypto library from npm.
  nodejs npm
  # Chinese, Japanese and Korean texts (the default clear text is Chinese).
  fonts-noto-cjk
)
test_packages=(
  git libgtest-dev libgmock-dev
  chromium dbus x11-utils xdotool python3 iproute2 strace
  # The whole-program tests pin the fonts both engines use.
  fontconfig fonts-dejavu-core
  tesseract-ocr tesseract-ocr-eng openssl binutils
  clang-format clang-tidy tcpdump
  # make sanitize's fuzz targets: clang with libFuzzer and the sanitizer runtimes.
  clang-14 libclang-rt-14-dev
  desktop-file-utils appstream lintian
)
# nginx is not installed as a package (its package starts a web server on
# port 80 at every boot): bench/phone_page_bench.sh runs a private copy.
bench_packages=(wrk curl libfakekey-dev)

case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: setup.sh run|test|bench" >&2
    exit 2
    ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# The machine may already carry Node.js from elsewhere; Debian's npm is then not needed.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: installing them needs root, and sudo is not installed." >&2
      echo "setup: run as root: apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    echo "setup: installing Debian packages needs root: running apt-get through sudo (it may ask for your password)"
    SUDO=(sudo)
  fi
  echo "setup ($purpose): installing ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser-driven tests and their pinned playwright-core need Node.js 18
# or newer, wherever the node on PATH comes from.
check_node_version() {
  local needed="Quillbox needs Node.js 18 or newer (Debian 12's nodejs package)"
  local version major
  if ! version=$(node --version 2>/dev/null); then
    echo "setup: no working node on PATH; $needed" >&2
    exit 1
  fi
  major=${version#v}
  major=${major%%.*}
  if [[ ! $major =~ ^[0-9]+$ ]] || ((major < 18)); then
    echo "setup: $(command -v node) reports version $version; $needed" >&2
    exit 1
  fi
}
check_node_version

# The phone page's library (embedded by the build) and the browser-driven
# tests use npm packages pinned by committed lockfiles.
root=$(cd "$(dirname "$0")/.." && pwd)
npm_dirs=("$root/assets/phone/vendor")
[[ "$purpose" == run ]] || npm_dirs+=("$root/tests/e2e")
for dir in "${npm_dirs[@]}"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
