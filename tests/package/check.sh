#!/usr/bin/env bash
# The install rules and the Debian package, as a user gets them: a release
# tree of its own is configured and built, `cmake --install` and the .deb
# must hold exactly the program and its README, the package's Depends must
# name the package of every library the binary links, and the packaged
# binary must run. Exits 77 (skipped) after the other checks where it cannot
# make a network namespace to run the binary in (it needs root).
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
want=$'./bin/zulproxy\n./share/doc/zulproxy/README.md'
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
want=$'-rw-r--r-- root/root ./usr/share/doc/zulproxy/README.md\n-rwxr-xr-x root/root ./usr/bin/zulproxy'
[[ "$files" == "$(sort <<<"$want")" ]] || fail "the package holds: $files"
odd=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }' <<<"$listing")
[[ -z "$odd" ]] || fail "directories with unusual modes or owners: $odd"
dpkg-deb -x "$deb" "$work/unpacked"
cmp -s "$src/README.md" "$work/unpacked/usr/share/doc/zulproxy/README.md" ||
  fail "the packaged README is not the README"

# --- the packaged binary runs: no network, so every source fails and the run
# takes the "No proxies found" path to its end
if unshare --net true 2>/dev/null; then
  status=0
  (cd "$work" && printf '1000\n1\n10\n\n' |
    timeout 60 unshare --net "$work/unpacked/usr/bin/zulproxy" >"$work/run.out" 2>&1) || status=$?
  [[ $status -eq 0 ]] || fail "the packaged binary exited with $status: $(tail -n 5 "$work/run.out")"
  grep -q "No proxies found" "$work/run.out" || fail "the run did not end as expected: $(tail -n 5 "$work/run.out")"
else
  [[ $failed -eq 0 ]] && { log "skipped running the packaged binary (needs a network namespace)"; exit 77; }
fi

[[ $failed -eq 0 ]] && log "ok: $(basename "$deb")"
exit "$failed"
