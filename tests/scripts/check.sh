#!/usr/bin/env bash
# scripts/test-servers.sh against package indexes made here, so that the
# failures it must report happen for real: a server the release does not
# have (as dante-server is missing from Debian 13), a download that fails
# and a package that does not unpack. Each must end the script with a status
# other than 0 and one line naming the package and what went wrong. The
# indexes are apt's own, read from a folder (a file: source), through
# APT_CONFIG, so the machine's apt setup is untouched. That apt sees nothing
# of the machine's: not its configuration parts, preferences or package
# lists, nor its dpkg status, whose installed versions (on a machine that has
# nginx or microsocks as services) it would prefer to the ones in the index
# made here, which it cannot download.
#
# usage: tests/scripts/check.sh SOURCE-DIR
# Exits 77 (skipped) when not run as root: apt-get update writes the index.
set -euo pipefail
src=$1
log() { printf 'scripts: %s\n' "$*" >&2; }
if [[ $(id -u) -ne 0 ]]; then
  log "skipped, needs root (apt-get update of an index made here)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt reads file: sources as the _apt user.
chmod 755 "$work"
arch=$(dpkg --print-architecture)
failed=0

# index NAME CONTENT PACKAGE...: a repository holding each PACKAGE as a file
# whose bytes are CONTENT ("missing": listed in the index, absent from the
# folder), and an apt configuration reading it, in $work/NAME.
index() {
  local name=$1 content=$2
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir/repo" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts" "$dir/servers" \
    "$dir/conf.d" "$dir/preferences.d" "$dir/state"
  : >"$dir/state/status"
  local pkg file
  for pkg in "$@"; do
    file="$dir/repo/${pkg}_1.0_$arch.deb"
    printf '%s\n' "not a Debian package: $pkg" >"$file"
    cat <<STANZA >>"$dir/repo/Packages"
Package: $pkg
Version: 1.0
Architecture: $arch
Section: net
Maintainer: nobody <nobody@example.invalid>
Filename: ./$(basename "$file")
Size: $(stat -c %s "$file")
SHA256: $(sha256sum "$file" | cut -d' ' -f1)
Description: a stand-in for $pkg

STANZA
    [[ $content == missing ]] && rm "$file"
  done
  chmod -R a+rX "$dir"
  echo "deb [trusted=yes] file:$dir/repo ./" >"$dir/sources.list"
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::Etc::Main "$dir/apt.conf";
Dir::Etc::Parts "$dir/conf.d";
Dir::Etc::Preferences "$dir/preferences";
Dir::Etc::PreferencesParts "$dir/preferences.d";
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
CONF
  APT_CONFIG="$dir/apt.conf" apt-get update -qq >"$dir/update.log" 2>&1 ||
    { cat "$dir/update.log" >&2; log "FAILED: apt-get update of the $name index"; exit 1; }
}

# expect NAME LINE: test-servers.sh with the NAME index fails, and its last
# line of standard error is LINE (a pattern for grep -E).
expect() {
  local name=$1 line=$2 dir="$work/$1" status=0
  APT_CONFIG="$dir/apt.conf" ZULPROXY_TEST_SERVERS_CACHE="$dir/servers" \
    timeout 120 bash "$src/scripts/test-servers.sh" >"$dir/out" 2>"$dir/err" || status=$?
  local last
  last=$(tail -n1 "$dir/err")
  if [[ $status -eq 0 ]]; then
    log "FAILED: $name: test-servers.sh succeeded (printed $(cat "$dir/out"))"
    failed=1
  elif ! grep -qE "^test-servers: $line\$" <<<"$last"; then
    log "FAILED: $name: exit status $status, last line: $last"
    failed=1
  else
    log "$name: ok ($last)"
  fi
}

servers=(nginx tinyproxy-bin microsocks)
index no-hpsockd garbage "${servers[@]}"
expect no-hpsockd "hpsockd is not in the package index of .+; the tests run its usr/sbin/hpsockd"

squids=(squid squid-common squid-langpack)
index no-download missing "${servers[@]}" hpsockd "${squids[@]}"
expect no-download "apt-get download failed: E: .*nginx.* \(an old package index\? run apt-get update\)"

index no-unpack garbage "${servers[@]}" hpsockd "${squids[@]}"
expect no-unpack "unpacking nginx_1\.0_$arch\.deb failed: .+"

index no-langpack garbage "${servers[@]}" hpsockd squid squid-common
expect no-langpack "squid-langpack is not in the package index of .+; the tests read its files"

exit "$failed"
