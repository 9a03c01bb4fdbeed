#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine. Installs only
# what is missing, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libre2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libarchive-dev xz-utils libseccomp-dev libtomlplusplus-dev
  openssl diffutils git curl
  lua5.1 lua-cjson jq
  blender python3-numpy python3-pil
  ffmpeg patch
  ripgrep
  libpng-dev libturbojpeg0-dev libjpeg-turbo-progs libdeflate-dev
  libxxhash-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Clients we did not write (WebSocket, MCP SDK) for the end-to-end tests, pinned by the
# lock file.
e2e="$(dirname "$0")/../tests/e2e"
if [ -f "$e2e/package-lock.json" ] && ! (cd "$e2e" && npm ls --silent >/dev/null 2>&1); then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
