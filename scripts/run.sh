#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts it.
set -euo pipefail
name=run
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=OFF >/dev/null ||
  die "configuring build/release failed (CMake's errors above say why)"
cmake --build "$root/build/release" --target zulproxy >"$root/build/release/build.log" 2>&1 ||
  { tail -n 40 "$root/build/release/build.log" >&2; die "building build/release failed (the compiler's errors above)"; }
exec "$root/build/release/zulproxy"
