#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# silent when everything is already there. None of them creates, enables or
# starts a service: the servers the tests run are unpacked, not installed
# (scripts/test-servers.sh).
#
# usage: install-deps.sh            what building and running the program needs
#        install-deps.sh test       that, and the tools the Linux tests use
#        install-deps.sh windows    the Windows cross-build and its tests under wine
set -euo pipefail

case "${1:-}" in
  "" | test | windows) ;;
  *) echo "usage: install-deps.sh [test|windows]" >&2; exit 2 ;;
esac

if [[ "${1:-}" == windows ]]; then
  # libgnutls30 is what wine's Schannel is made of; dpkg-dev runs apt-get source;
  # the end-to-end world under wine needs openssl, python3, pgrep and tmux.
  packages=(
    g++-mingw-w64-x86-64-posix wine wine64 libgnutls30
    cmake ninja-build dpkg-dev googletest
    util-linux bsdutils iproute2 ca-certificates
    openssl python3 procps tmux
  )
else
  packages=(
    g++ cmake ninja-build pkg-config
    libcurl4-openssl-dev libuv1-dev libpcre2-dev ca-certificates
  )
  # The tests' tools; dpkg-dev and file make and read the .deb (CPack).
  if [[ "${1:-}" == test ]]; then
    packages+=(
      googletest libgtest-dev libgmock-dev
      util-linux mount iproute2 openssl python3 tmux
      dpkg-dev file
    )
  fi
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
