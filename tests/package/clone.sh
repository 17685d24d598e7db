#!/usr/bin/env bash
# What a user does with a fresh clone, in another folder, later than the
# package test's build and with another umask, time zone and locale:
# `bash scripts/run.sh` says in one line that it builds, then runs the
# program; run again it builds nothing and says nothing; `cmake --install`
# of that tree installs every file; its `package` target makes a .deb of the
# same bytes as the package test's (diffoscope shows any difference), with
# SHA256SUMS beside it; and a build that fails shows the compiler's errors
# and a line saying so. The clone is on a tmpfs where a mount namespace can
# be made, so that the two builds are on different kinds of file system.
#
# usage: tests/package/clone.sh SOURCE-DIR FIRST-BUILD-DIR
# FIRST-BUILD-DIR is the package test's tree, whose .deb it compares with.
# Exits 77 (skipped) where it cannot make a network namespace for the runs
# (it needs root): run.sh starts the program, which must reach no network.
set -euo pipefail
src=$1 first=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failed=0
log() { printf 'clone: %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; failed=1; }

if ! unshare --net true 2>/dev/null; then
  log "skipped, cannot make a network namespace for the program's runs (needs root)"
  exit 77
fi
compgen -G "$first/*.deb" >/dev/null || { log "FAILED: no .deb in $first (the package test makes it)"; exit 1; }

# The clone lies on a tmpfs of a mount namespace of its own, a file system
# of another kind than the package test's tree on the disk usually is.
if [[ -z "${ZULPROXY_CLONE_WORK:-}" ]]; then
  work=$(mktemp -d /tmp/zulproxy-clone.XXXXXX)
  status=0
  if unshare --mount true 2>/dev/null; then
    ZULPROXY_CLONE_WORK=$work ZULPROXY_CLONE_TMPFS=1 unshare --mount bash "${BASH_SOURCE[0]}" "$@" || status=$?
  else
    log "no mount namespace: the clone is on the same file system as /tmp"
    ZULPROXY_CLONE_WORK=$work bash "${BASH_SOURCE[0]}" "$@" || status=$?
  fi
  rm -rf "$work"
  exit "$status"
fi
work=$ZULPROXY_CLONE_WORK
if [[ -n "${ZULPROXY_CLONE_TMPFS:-}" ]]; then
  mount -t tmpfs tmpfs "$work" || { log "FAILED: cannot mount a tmpfs on $work"; exit 1; }
fi
trap 'rm -rf "${work:?}"/*' EXIT
clone="$work/somewhere/else/zulproxy"
bash "$here/copy_tree.sh" "$src" "$clone"
release="$clone/build/release"
building="run: building the release binary (about a minute the first time)"

umask 002
export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
# run.sh N: scripts/run.sh of the clone with no answers and no network, so
# the run takes the "No proxies found" path to its end.
runScript() {
  local status=0
  (cd "$work" && timeout 600 unshare --net bash "$clone/scripts/run.sh" </dev/null \
    >"$work/run$1.out" 2>"$work/run$1.err") || status=$?
  return "$status"
}

log "scripts/run.sh in a fresh clone"
status=0
runScript 1 || status=$?
[[ $status -eq 0 ]] || fail "run.sh exited with $status: $(tail -n 5 "$work/run1.err")"
[[ "$(cat "$work/run1.err")" == "$building" ]] ||
  fail "run.sh of a fresh clone printed on standard error: $(head -c 600 "$work/run1.err")"
grep -q "No proxies found" "$work/run1.out" || fail "the program did not run to its end: $(tail -c 300 "$work/run1.out")"

status=0
runScript 2 || status=$?
[[ $status -eq 0 ]] || fail "run.sh exited with $status the second time: $(tail -n 5 "$work/run2.err")"
[[ ! -s "$work/run2.err" ]] || fail "run.sh with nothing to build printed: $(head -c 600 "$work/run2.err")"
grep -q "No proxies found" "$work/run2.out" || fail "the program did not run the second time"

# --- cmake --install of the tree run.sh built
if cmake --install "$release" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  got=$(cd "$work/prefix" && find . -type f | sort)
  want=$'./bin/zulproxy\n./share/doc/zulproxy/README.md\n./share/doc/zulproxy/changelog.gz\n./share/doc/zulproxy/copyright\n./share/man/man1/zulproxy.1.gz'
  [[ "$got" == "$want" ]] || fail "cmake --install after run.sh put: $(tr '\n' ' ' <<<"$got")"
else
  fail "cmake --install after run.sh: $(tail -n 3 "$work/install.log")"
fi

# --- the same .deb as the package test's
if cmake --build "$release" --target package >"$work/package.log" 2>&1; then
  bash "$here/same_bytes.sh" "$first" "$release" || failed=1
else
  fail "the package target of the clone: $(tail -n 10 "$work/package.log")"
fi

# --- a build that fails: the compiler's errors, then one line
printf '#error broken on purpose by the clone test\n' >>"$clone/src/main.cpp"
status=0
runScript 3 || status=$?
[[ $status -ne 0 ]] || fail "run.sh succeeded with a broken source"
[[ "$(head -n1 "$work/run3.err")" == "$building" ]] || fail "run.sh did not say it was building: $(head -n1 "$work/run3.err")"
grep -q "broken on purpose by the clone test" "$work/run3.err" || fail "run.sh did not show the compiler's error"
[[ "$(tail -n1 "$work/run3.err")" == "run: building build/release failed (the compiler's errors above)" ]] ||
  fail "run.sh's last line: $(tail -n1 "$work/run3.err")"
[[ ! -s "$work/run3.out" ]] || fail "run.sh started a program after a failed build"

[[ $failed -eq 0 ]] && log "ok"
exit "$failed"
