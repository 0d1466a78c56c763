#!/usr/bin/env bash
# Installs everything Quillbox needs to build, run and test on Debian 12.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libicu-dev libssl-dev libsodium-dev
  libboost1.81-dev libqrcodegencpp-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev
  xvfb xauth chromium nodejs npm dbus
  xdotool libfakekey-dev python3 tesseract-ocr tesseract-ocr-eng openssl binutils
  fontconfig fonts-dejavu-core fonts-noto-cjk
  clang-format clang-tidy
  wrk nginx tcpdump
  dpkg-dev desktop-file-utils appstream lintian file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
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
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The phone page's library (embedded by the build) and the browser-driven
# tests use npm packages pinned by committed lockfiles.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root/assets/phone/vendor" "$root/tests/e2e"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
