#!/usr/bin/env bash
# Builds the fuzz target of the farm's client scan with clang in
# build/bench-fuzz and runs it for the given number of seconds (default 60)
# on one core. The corpus grows in build/bench-fuzz/corpus (seeded from
# bench/fuzz/seeds); a crash input is written to build/bench-fuzz/ as
# crash-<sha1> and the script exits non-zero.
#
#   bash bench/fuzz/run.sh [seconds] [extra libFuzzer flags...]
#
# Needs the Debian packages clang-14 and libclang-rt-14-dev (and cmake,
# ninja-build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build/bench-fuzz"
seconds=${1:-60}
shift || true

cxx=$(command -v clang++-14 || command -v clang++ || true)
[[ -n "$cxx" ]] || { echo "fuzz: clang++ not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }

cmake -S "$root/bench/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DZULPROXY_WERROR=ON >/dev/null
cmake --build "$build"

mkdir -p "$build/corpus"
cd "$build"
exec ./farm_wire_fuzz -max_total_time="$seconds" -max_len=4096 -use_value_profile=1 \
  -dict="$root/bench/fuzz/farm_wire.dict" -print_final_stats=1 "$@" \
  "$build/corpus" "$root/bench/fuzz/seeds"
