#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts it.
set -euo pipefail
name=run
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"
build="$root/build/release"

bash "$root/scripts/install-deps.sh"
# One line before a build that has work to do, none when the binary is up to
# date: the first build is silent for most of a minute otherwise.
said=0
building() {
  ((said)) || log "building the release binary (about a minute the first time)"
  said=1
}
[[ -f "$build/build.ninja" ]] || building
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=OFF >/dev/null ||
  die "configuring build/release failed (CMake's errors above say why)"
# A dry run says "no work to do" when there is none.
plan=$(cmake --build "$build" --target zulproxy -- -n 2>/dev/null) || plan=""
[[ "$plan" == "ninja: no work to do." ]] || building
cmake --build "$build" --target zulproxy >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; die "building build/release failed (the compiler's errors above)"; }
exec "$build/zulproxy"
