#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, on Debian 12
# and 13. Idempotent and silent when everything is already there. None of
# them creates, enables or starts a service: the servers the tests run are
# unpacked, not installed (scripts/test-servers.sh).
#
# usage: install-deps.sh            what building and running the program needs
#        install-deps.sh test       that, and the tools the Linux tests use
#        install-deps.sh windows    the Windows cross-build and its tests under wine
set -euo pipefail
name=install-deps
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
  "" | test | windows) ;;
  *) echo "usage: install-deps.sh [test|windows]" >&2; exit 2 ;;
esac

# "a|b": the first of the names that the release has (Debian 13 renamed
# libraries for 64-bit time, libgnutls30 to libgnutls30t64).
if [[ "${1:-}" == windows ]]; then
  # libgnutls is what wine's Schannel is made of; dpkg-dev runs apt-get source;
  # the end-to-end world under wine needs openssl, python3, pgrep and tmux;
  # the zip is unpacked with unzip, and a second build's zip that differs is
  # shown by diffoscope; git makes that build's clone.
  packages=(
    g++-mingw-w64-x86-64-posix wine wine64 "libgnutls30t64|libgnutls30"
    cmake ninja-build dpkg-dev googletest
    util-linux bsdutils iproute2 ca-certificates
    openssl python3 procps tmux
    unzip diffoscope git
  )
else
  packages=(
    g++ cmake ninja-build pkg-config
    libcurl4-openssl-dev libuv1-dev libc-ares-dev libpcre2-dev ca-certificates
  )
  # The tests' tools; dpkg-dev and file make and read the .deb (CPack);
  # git clones the tree for a second build, whose .deb, if it differs from
  # the first, diffoscope shows; stress-ng keeps the machine busy for
  # scripts/under-load.
  if [[ "${1:-}" == test ]]; then
    packages+=(
      googletest libgtest-dev libgmock-dev
      util-linux mount iproute2 openssl python3 tmux
      dpkg-dev file git diffoscope stress-ng
    )
  fi
fi

installed() { [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" == installed ]]; }
hasCandidate() {
  local version
  version=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }') || true
  [[ -n "$version" && "$version" != "(none)" ]]
}

missing=()
for entry in "${packages[@]}"; do
  IFS='|' read -ra names <<<"$entry"
  have=0
  for pkg in "${names[@]}"; do installed "$pkg" && have=1; done
  ((have)) || missing+=("$entry")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || die "need root or sudo to install: ${missing[*]}"
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq ||
  die "apt-get update failed (see above): is the archive in /etc/apt/sources.list reachable?"

chosen=()
for entry in "${missing[@]}"; do
  IFS='|' read -ra names <<<"$entry"
  pick=""
  for pkg in "${names[@]}"; do
    if hasCandidate "$pkg"; then pick=$pkg; break; fi
  done
  [[ -n "$pick" ]] ||
    die "${entry//|/ or } is not in the package index of $(release): add its archive to /etc/apt/sources.list"
  chosen+=("$pick")
done

echo "install-deps: installing ${chosen[*]}" >&2
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${chosen[@]}" >/dev/null ||
  die "apt-get install ${chosen[*]} failed (apt's messages above say why)"
