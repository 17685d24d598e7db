#!/usr/bin/env bash
# The install rules and the Debian package, as a user gets them: a release
# tree of its own is configured and built, `cmake --install` and the .deb
# must hold exactly the program, its README, manual page, copyright file and
# changelog, the package's Depends must name the package of every library
# the binary links, and the packaged binary must run. Without `file` or
# dpkg-shlibdeps on PATH the package target must stop with a line naming
# the Debian package to install. Exits 77 (skipped) after the other checks
# where it cannot make a network namespace to run the binary in (it needs
# root).
#
# usage: tests/package/check.sh SOURCE-DIR BUILD-DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
failed=0
log() { printf 'package: %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; failed=1; }

log "configuring and building $build"
nice cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$build/zulproxy_${version}_${arch}.deb"
rm -f "$deb"
nice cmake --build "$build" --target package >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log" >&2; exit 1; }
[[ -f "$deb" ]] || { log "FAILED: no $deb"; ls "$build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- cmake --install with a prefix: the files, nothing else
cmake --install "$build" --prefix "$work/prefix" >/dev/null
got=$(cd "$work/prefix" && find . -type f | sort)
want=$'./bin/zulproxy\n./share/doc/zulproxy/README.md\n./share/doc/zulproxy/changelog.gz\n./share/doc/zulproxy/copyright\n./share/man/man1/zulproxy.1.gz'
[[ "$got" == "$want" ]] || fail "cmake --install put: $(tr '\n' ' ' <<<"$got")"
[[ -x "$work/prefix/bin/zulproxy" ]] || fail "the installed program is not executable"

# --- the control fields
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == zulproxy ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), not $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Section)" == net ]] || fail "Section: $(field Section)"
[[ "$(field Recommends)" == ca-certificates ]] || fail "Recommends: $(field Recommends)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ $(wc -l <<<"$description") -ge 2 && -n "$(head -n1 <<<"$description")" ]] ||
  fail "Description needs a summary and a long description: $description"

# Every library the binary links comes from a package that Depends names,
# with a version from the symbols it uses.
depends=$(field Depends)
log "Depends: $depends"
binary="$build/zulproxy"
for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldd "$binary" | awk -v s="$soname" '$1 == s { print $3 }')
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  if [[ -z "$owner" ]]; then
    fail "no package owns $soname ($path)"
  elif ! sed 's/, /\n/g' <<<"$depends" | grep -Eq "^$(sed 's/[+.]/\\&/g' <<<"$owner") \(>= [^)]+\)$"; then
    fail "Depends lacks $owner (for $soname)"
  fi
done

# --- the files: the program in usr/bin, the README as its documentation,
# owned by root, with the usual modes
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$listing" | sort)
want=$'-rw-r--r-- root/root ./usr/share/doc/zulproxy/README.md\n-rwxr-xr-x root/root ./usr/bin/zulproxy
-rw-r--r-- root/root ./usr/share/doc/zulproxy/copyright\n-rw-r--r-- root/root ./usr/share/doc/zulproxy/changelog.gz
-rw-r--r-- root/root ./usr/share/man/man1/zulproxy.1.gz'
[[ "$files" == "$(sort <<<"$want")" ]] || fail "the package holds: $files"
odd=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }' <<<"$listing")
[[ -z "$odd" ]] || fail "directories with unusual modes or owners: $odd"
dpkg-deb -x "$deb" "$work/unpacked"
cmp -s "$src/README.md" "$work/unpacked/usr/share/doc/zulproxy/README.md" ||
  fail "the packaged README is not the README"
doc="$work/unpacked/usr/share/doc/zulproxy"
cmp -s "$src/packaging/copyright" "$doc/copyright" || fail "the packaged copyright file is not packaging/copyright"
# Machine-readable (DEP-5): the format line first, a Files stanza, and the
# licence text of LICENSE in it.
[[ "$(head -n1 "$doc/copyright")" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright: the first line is not the DEP-5 format line"
grep -q '^Files: \*$' "$doc/copyright" || fail "copyright: no 'Files: *' stanza"
licence=$(awk '/^License: Expat$/ { text = 1; next } text && /^ / { sub(/^ \.?/, ""); print; next } { text = 0 }' \
  "$doc/copyright")
[[ "$licence" == "$(sed -n '/^Permission/,$p' "$src/LICENSE")" ]] ||
  fail "copyright: its Expat licence text differs from LICENSE"
# The changelog: compressed without a time stamp (gzip -n), its latest entry
# for this version.
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not gzip"
[[ "$(od -An -tu1 -j4 -N4 "$doc/changelog.gz" | tr -s ' ')" == " 0 0 0 0" ]] ||
  fail "changelog.gz carries a time stamp"
[[ "$(zcat "$doc/changelog.gz" | head -n1)" == "zulproxy ($version) "* ]] ||
  fail "the changelog's latest entry is not for $version: $(zcat "$doc/changelog.gz" | head -n1)"
# The manual page: the page itself, compressed, with the sections a reader
# looks for.
man="$work/unpacked/usr/share/man/man1/zulproxy.1.gz"
zcat "$man" | cmp -s - "$src/docs/zulproxy.1" || fail "the packaged manual page is not docs/zulproxy.1"
for section in NAME SYNOPSIS DESCRIPTION PROMPTS FILES ENVIRONMENT "EXIT STATUS"; do
  zcat "$man" | grep -qx "\.SH \"\?$section\"\?" || fail "the manual page has no $section section"
done

# --- without the tools CPack needs, the package target stops and names the
# Debian package to install. In a mount namespace of its own, the tool's
# file is covered by an empty one that may not be executed, as if it were
# not installed.
skipped=""
if unshare --mount true 2>/dev/null; then
  : >"$work/not-a-program"
  chmod 644 "$work/not-a-program"
  for pair in "file file" "dpkg-shlibdeps dpkg-dev"; do
    read -r tool package <<<"$pair"
    path=$(command -v "$tool")
    status=0
    unshare --mount sh -c 'mount --bind "$1" "$2" && exec cmake --build "$3" --target package' sh \
      "$work/not-a-program" "$path" "$build" >"$work/without-$tool.log" 2>&1 || status=$?
    if [[ $status -eq 0 ]]; then
      fail "the package target succeeded without $tool"
    elif ! grep -q "$tool is missing: install the Debian package $package" "$work/without-$tool.log"; then
      fail "without $tool, the package target did not name $package: $(tail -n 5 "$work/without-$tool.log")"
    fi
  done
else
  skipped+=" the package target without file and dpkg-shlibdeps (needs a mount namespace);"
fi

# --- the packaged binary runs: no network, so every source fails and the run
# takes the "No proxies found" path to its end
if unshare --net true 2>/dev/null; then
  status=0
  (cd "$work" && printf '1000\n1\n10\n\n' |
    timeout 60 unshare --net "$work/unpacked/usr/bin/zulproxy" >"$work/run.out" 2>&1) || status=$?
  [[ $status -eq 0 ]] || fail "the packaged binary exited with $status: $(tail -n 5 "$work/run.out")"
  grep -q "No proxies found" "$work/run.out" || fail "the run did not end as expected: $(tail -n 5 "$work/run.out")"
else
  skipped+=" running the packaged binary (needs a network namespace);"
fi
if [[ $failed -eq 0 && -n "$skipped" ]]; then
  log "skipped:$skipped"
  exit 77
fi

[[ $failed -eq 0 ]] && log "ok: $(basename "$deb")"
exit "$failed"
