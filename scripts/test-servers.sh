#!/usr/bin/env bash
# Makes the servers the tests start (nginx, tinyproxy, microsocks, hpsockd,
# squid)
# available without installing them as services. Their Debian packages are
# downloaded and unpacked into a cache outside the clone, named after their
# versions, so no maintainer script runs and nothing is created, enabled or
# started; the tests run them as their own processes. The shared libraries
# they link are installed as ordinary packages (apt-get, as root or through
# sudo).
#
# Prints the directory to put before PATH (a colon-separated list) on
# standard output; progress goes to stderr.
#
# usage: scripts/test-servers.sh
# Environment: ZULPROXY_TEST_SERVERS_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/zulproxy-test-servers).
# Every server is required: one that cannot be had stops the script with a
# line naming it, so no test is left out in silence.
set -euo pipefail
# The whole script is read before it runs, so editing it meanwhile is safe.
{
name=test-servers
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cache="${ZULPROXY_TEST_SERVERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zulproxy-test-servers}"

# package -> the programs of it the tests run, as paths inside the package;
# none for a package of files another one reads (squid's error pages, icons
# and MIME table). "a|b": the first of them that the package has, under the
# name of a (Debian 13's squid is usr/sbin/squid-gnutls, which its
# maintainer script would make usr/sbin/squid). hpsockd is the SOCKS4 and
# SOCKS5 server: Debian 12 and 13 both have it (dante-server is not in
# Debian 13).
declare -A programs=(
  [nginx]="usr/sbin/nginx"
  [tinyproxy-bin]="usr/bin/tinyproxy"
  [microsocks]="usr/bin/microsocks"
  [hpsockd]="usr/sbin/hpsockd"
  [squid]="usr/sbin/squid|usr/sbin/squid-gnutls"
  [squid-common]=""
  [squid-langpack]=""
)
packages=(nginx tinyproxy-bin microsocks hpsockd squid squid-common squid-langpack)
# Raise when the layout of a cache entry changes.
recipe=1

for tool in apt-get apt-cache dpkg-deb dpkg-query ldd; do
  command -v "$tool" >/dev/null || die "$tool is missing (this script runs on Debian, with apt and dpkg)"
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
asRoot() {
  if [[ ${#sudo[@]} -gt 0 ]] && ! command -v sudo >/dev/null; then
    die "need root or sudo to run: $*"
  fi
  "${sudo[@]}" "$@"
}

# FIELD PACKAGE...: "package value" lines, the FIELD of the version apt
# would install, for each PACKAGE the index has (a virtual or unknown one
# gives no line). One apt-cache run for them all: each run parses every
# package list (Debian's container images keep no binary cache of them),
# which takes seconds of processor time, minutes on a busy machine when run
# once a package.
fields() {
  local field=$1
  shift
  apt-cache show --no-all-versions "$@" 2>/dev/null |
    awk -v f="$field:" '$1 == "Package:" { p = $2 } $1 == f && !(p in seen) { seen[p]; print p, $2 }' || true
}

declare -A candidate=()
readCandidates() {
  candidate=()
  local pkg ver
  while read -r pkg ver; do
    [[ -n "$pkg" ]] && candidate[$pkg]=$ver
  done < <(fields Version "${packages[@]}")
}
readCandidates
# A fresh machine may have no package index yet.
if [[ -z "${candidate[nginx]:-}" ]]; then
  log "no package index: apt-get update"
  asRoot apt-get update -qq ||
    die "apt-get update failed (see above): is the archive in /etc/apt/sources.list reachable?"
  readCandidates
fi

wanted=""
for pkg in "${packages[@]}"; do
  ver=${candidate[$pkg]:-}
  used=${programs[$pkg]:+run its ${programs[$pkg]//|/ or }}
  [[ -n "$ver" ]] ||
    die "$pkg is not in the package index of $(release); the tests ${used:-read its files}"
  wanted+="$pkg $ver"$'\n'
done
wanted+="recipe $recipe"
# "nginx 1.22.1-9" lines -> "nginx-1.22.1-9_..." (epochs dropped)
key=$(awk '{ v = $2; sub(/^[0-9]+:/, "", v); k = k (k == "" ? "" : "_") $1 "-" v } END { print k }' <<<"$wanted")
dir="$cache/$key"

if [[ ! -f "$dir/done" ]]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.unpack.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt-get download drops root for _apt, which must be able to write here.
  chmod 755 "$work"
  mkdir -p "$work/debs" "$work/entry/bin" "$work/entry/root"
  chmod 777 "$work/debs"
  log "downloading ${packages[*]}"
  versioned=()
  for pkg in "${packages[@]}"; do versioned+=("$pkg=$(awk -v p="$pkg" '$1 == p { print $2 }' <<<"$wanted")"); done
  (cd "$work/debs" && apt-get download -qq "${versioned[@]}" >"$work/download.log" 2>&1) ||
    die "apt-get download failed: $(grep -m1 '^E:' "$work/download.log" || tail -n1 "$work/download.log") (an old package index? run apt-get update)"
  for pkg in "${packages[@]}"; do
    deb=$(find "$work/debs" -name "${pkg}_*.deb" | head -n1)
    [[ -n "$deb" ]] || die "no .deb of $pkg was downloaded"
    dpkg-deb -x "$deb" "$work/entry/root" 2>"$work/unpack.log" ||
      die "unpacking $(basename "$deb") failed: $(head -n1 "$work/unpack.log")"
    # What it needs at run time, for the libraries below.
    fields=$(dpkg-deb -f "$deb" Pre-Depends Depends) || die "cannot read the fields of $(basename "$deb")"
    sed 's/^[A-Za-z-]*: //' <<<"$fields" | tr ',' '\n' >>"$work/entry/depends.txt"
    for program in ${programs[$pkg]}; do
      found=""
      for path in ${program//|/ }; do
        if [[ -x "$work/entry/root/$path" ]]; then
          found=$path
          break
        fi
      done
      [[ -n "$found" ]] || die "$pkg has no ${program//|/ or }"
      ln -s "../root/$found" "$work/entry/bin/$(basename "${program%%|*}")"
    done
  done
  printf '%s\n' "$wanted" >"$work/entry/done"
  # Another run may have finished the same entry meanwhile: either is whole.
  mv -T "$work/entry" "$dir" 2>/dev/null || [[ -f "$dir/done" ]] || die "cannot move the entry to $dir"
  log "unpacked into $dir"
fi

# The libraries they link: every dependency in Debian's "libs" section (the
# first of each set of alternatives); the rest (nginx-common, adduser,
# init-system-helpers, ...) is what installing them as services needs.
mapfile -t deps < <(sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' "$dir/depends.txt" | sort -u | grep -v '^$')
libraries=()
while read -r dep section; do
  [[ -n "$dep" && "$section" == libs ]] || continue
  status=$(dpkg-query -W -f='${db:Status-Status}' "$dep" 2>/dev/null || true)
  [[ "$status" == installed ]] || libraries+=("$dep")
done < <(if [[ ${#deps[@]} -gt 0 ]]; then fields Section "${deps[@]}"; fi)
if [[ ${#libraries[@]} -gt 0 ]]; then
  log "installing the libraries they need: ${libraries[*]}"
  asRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${libraries[@]}" >/dev/null || die "apt-get install ${libraries[*]} failed (apt's messages above say why)"
fi

# Each program must find every library it links.
for program in "$dir"/bin/*; do
  missing=$(ldd "$program" 2>&1 | grep 'not found' | tr -s ' \t\n' ' ' || true)
  [[ -z "$missing" ]] || die "$(basename "$program") cannot find:$missing"
done

printf '%s\n' "$dir/bin"
exit
}
