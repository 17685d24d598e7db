#!/usr/bin/env bash
# Builds the extraction fuzz target with clang in build/fuzz and runs it for
# the given number of seconds (default 60) on one core. The corpus grows in
# build/fuzz/corpus (seeded from tests/fuzz/seeds); a crash input is written
# to build/fuzz/ as crash-<sha1> and the script exits non-zero.
#
#   bash tests/fuzz/run.sh [seconds] [extra libFuzzer flags...]
#
# Needs the Debian packages clang-14 and libclang-rt-14-dev (and the build's
# own libpcre2-dev, cmake, ninja-build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build/fuzz"
seconds=${1:-60}
shift || true

cxx=$(command -v clang++-14 || command -v clang++ || true)
[[ -n "$cxx" ]] || { echo "fuzz: clang++ not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DZULPROXY_WERROR=ON >/dev/null
cmake --build "$build"

mkdir -p "$build/corpus"
cd "$build"
exec ./extract_fuzz -max_total_time="$seconds" -max_len=8192 -use_value_profile=1 \
  -dict="$root/tests/fuzz/extract.dict" -print_final_stats=1 "$@" \
  "$build/corpus" "$root/tests/fuzz/seeds"
