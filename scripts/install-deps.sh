#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# silent when everything is already there.
#
# usage: install-deps.sh            the Linux build and its tests
#        install-deps.sh windows    the Windows cross-build and its tests under wine
set -euo pipefail

if [[ "${1:-}" == windows ]]; then
  # libgnutls30 is what wine's Schannel is made of; dpkg-dev runs apt-get source.
  packages=(
    g++-mingw-w64-x86-64-posix wine wine64 libgnutls30
    cmake ninja-build dpkg-dev googletest
    util-linux bsdutils iproute2 ca-certificates
  )
else
  packages=(
    g++ cmake ninja-build pkg-config
    libcurl4-openssl-dev libuv1-dev libpcre2-dev
    googletest libgtest-dev libgmock-dev
    util-linux mount iproute2 procps openssl python3 ca-certificates
    nginx tmux
    tinyproxy microsocks dante-server
  )
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
