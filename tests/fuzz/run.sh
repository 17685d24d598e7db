#!/usr/bin/env bash
# Builds one fuzz target with clang in build/fuzz and runs it for the given
# number of seconds (default 60) on one core. The target is extract_fuzz
# (pair extraction, whole and in pieces, the default), socks_fuzz (the SOCKS replies and requests)
# response_fuzz (the HTTP response head and chunked body), echo_fuzz (the
# echo answer, its origin list and IPv6 addresses) or exchange_fuzz
# (a probe's exchange, fed in pieces) or farm_wire_fuzz (what the bench's
# farm reads from its clients; its seeds are in bench/fuzz). The corpus
# grows in build/fuzz/corpus for extract_fuzz and build/fuzz/corpus-<target>
# for the others, seeded from the target's seeds in tests/fuzz; a crash input
# is written to build/fuzz/ as crash-<sha1> and the script exits non-zero.
#
#   bash tests/fuzz/run.sh [seconds] [target] [extra libFuzzer flags...]
#
# Needs the Debian packages clang-14 and libclang-rt-14-dev (and the build's
# own libpcre2-dev, cmake, ninja-build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz="$root/tests/fuzz"
build="$root/build/fuzz"
seconds=${1:-60}
shift || true
target=extract_fuzz
if [[ $# -gt 0 && $1 != -* ]]; then
  target=$1
  shift
fi

# Per target: the longest input, the dictionary, the seeds, the corpus.
case "$target" in
  extract_fuzz) max_len=8192 dict=extract.dict seeds=seeds corpus=corpus ;;
  socks_fuzz) max_len=512 dict=socks.dict seeds=socks_seeds corpus=corpus-socks_fuzz ;;
  # Longer than a head may be, so heads that do not end in time come up.
  response_fuzz) max_len=9216 dict=response.dict seeds=response_seeds corpus=corpus-response_fuzz ;;
  echo_fuzz) max_len=512 dict=echo.dict seeds=echo_seeds corpus=corpus-echo_fuzz ;;
  # Longer than the most an exchange keeps, so answers too long come up.
  exchange_fuzz) max_len=17408 dict=exchange.dict seeds=exchange_seeds corpus=corpus-exchange_fuzz ;;
  farm_wire_fuzz) max_len=4096 dict=../../bench/fuzz/farm_wire.dict seeds=../../bench/fuzz/seeds corpus=corpus-farm_wire_fuzz ;;
  *)
    echo "fuzz: no target $target (extract_fuzz, socks_fuzz, response_fuzz, echo_fuzz, exchange_fuzz, farm_wire_fuzz)" >&2
    exit 2
    ;;
esac

cxx=$(command -v clang++-14 || command -v clang++ || true)
[[ -n "$cxx" ]] || { echo "fuzz: clang++ not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }

cmake -S "$fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DZULPROXY_WERROR=ON >/dev/null
cmake --build "$build" --target "$target" -j 2

mkdir -p "$build/$corpus"
cd "$build"
exec "./$target" -max_total_time="$seconds" -max_len="$max_len" -use_value_profile=1 \
  -dict="$fuzz/$dict" -print_final_stats=1 "$@" \
  "$build/$corpus" "$fuzz/$seeds"
