#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target zulproxy >/dev/null
exec "$root/build/release/zulproxy"
