#!/usr/bin/env bash
# Makes the servers the tests start (nginx, tinyproxy, microsocks, dante)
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
set -euo pipefail
# The whole script is read before it runs, so editing it meanwhile is safe.
{
cache="${ZULPROXY_TEST_SERVERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zulproxy-test-servers}"

log() { printf 'test-servers: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# package -> the programs of it the tests run, as paths inside the package
declare -A programs=(
  [nginx]="usr/sbin/nginx"
  [tinyproxy-bin]="usr/bin/tinyproxy"
  [microsocks]="usr/bin/microsocks"
  [dante-server]="usr/sbin/danted"
)
packages=(nginx tinyproxy-bin microsocks dante-server)
# Raise when the layout of a cache entry changes.
recipe=1

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
asRoot() {
  if [[ ${#sudo[@]} -gt 0 ]] && ! command -v sudo >/dev/null; then
    die "need root or sudo to run: $*"
  fi
  "${sudo[@]}" "$@"
}

candidate() { apt-cache show --no-all-versions "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'; }

# A fresh machine may have no package index yet.
if [[ -z "$(candidate nginx)" ]]; then
  log "no package index: apt-get update"
  asRoot apt-get update -qq
fi

wanted=""
for pkg in "${packages[@]}"; do
  ver=$(candidate "$pkg")
  [[ -n "$ver" ]] || die "no version of $pkg in the package index"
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
    { cat "$work/download.log" >&2; die "apt-get download failed (an old package index? run apt-get update)"; }
  for pkg in "${packages[@]}"; do
    deb=$(find "$work/debs" -name "${pkg}_*.deb" | head -n1)
    [[ -n "$deb" ]] || die "no .deb of $pkg was downloaded"
    dpkg-deb -x "$deb" "$work/entry/root"
    # What it needs at run time, for the libraries below.
    dpkg-deb -f "$deb" Pre-Depends Depends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' >>"$work/entry/depends.txt"
    for program in ${programs[$pkg]}; do
      [[ -x "$work/entry/root/$program" ]] || die "$pkg has no $program"
      ln -s "../root/$program" "$work/entry/bin/$(basename "$program")"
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
libraries=()
while read -r dep; do
  [[ -n "$dep" ]] || continue
  section=$(apt-cache show --no-all-versions "$dep" 2>/dev/null | awk '/^Section:/ { print $2; exit }')
  [[ "$section" == libs ]] || continue
  status=$(dpkg-query -W -f='${db:Status-Status}' "$dep" 2>/dev/null || true)
  [[ "$status" == installed ]] || libraries+=("$dep")
done < <(sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' "$dir/depends.txt" | sort -u)
if [[ ${#libraries[@]} -gt 0 ]]; then
  log "installing the libraries they need: ${libraries[*]}"
  asRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${libraries[@]}" >/dev/null
fi

# Each program must find every library it links.
for program in "$dir"/bin/*; do
  missing=$(ldd "$program" 2>&1 | grep 'not found' || true)
  [[ -z "$missing" ]] || die "$(basename "$program") cannot find: $missing"
done

printf '%s\n' "$dir/bin"
exit
}
