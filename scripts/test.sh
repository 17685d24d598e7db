#!/usr/bin/env bash
# Installs what is missing (and starts no service), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs the whole suite, then runs the pool tests again under ThreadSanitizer.
# Its last line says how many test groups were skipped, and why, if any were.
#
# usage: scripts/test.sh [--under-load]
#   --under-load   the same, with stress-ng keeping the machine busy
#                  throughout (scripts/under-load)
# Environment: ZULPROXY_NO_SKIPS=1 makes a skipped group a failure (CI).
set -euo pipefail
name=test
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"
build="$root/build/test"

case "${1:-}" in
  "") ;;
  --under-load)
    # stress-ng comes with the tests' packages.
    bash "$root/scripts/install-deps.sh" test
    exec bash "$root/scripts/under-load" bash "$root/scripts/test.sh"
    ;;
  *) echo "usage: scripts/test.sh [--under-load]" >&2; exit 2 ;;
esac

# The names of the groups CTest skipped, gathered from each run's output.
skipped=()
runTests() {  # PREFIX LOG CTEST-ARGUMENT...
  local prefix=$1 out=$2 status=0
  shift 2
  ctest "$@" 2>&1 | tee "$out" || status=$?
  local name
  while read -r name; do skipped+=("$prefix$name"); done < <(
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$out")
  return "$status"
}
# One line on the skipped groups, if any: how many, why, how to run them.
reportSkipped() {
  ((${#skipped[@]} > 0)) || return 0
  local why="see why with: ctest --test-dir build/test -V -R '<name>'"
  if ! unshare --net --mount true 2>/dev/null; then
    why="they need network and mount namespaces, which only root can make here; run them with sudo bash scripts/test.sh (tests/README.md)"
  fi
  log "${#skipped[@]} test group(s) skipped (${skipped[*]}): $why"
}
finish() {  # MESSAGE: the skipped groups, then the failure
  reportSkipped
  die "$1"
}

bash "$root/scripts/install-deps.sh" test
# The servers the tests start, unpacked rather than installed as services.
# It names what it could not get.
servers=$(bash "$root/scripts/test-servers.sh")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZULPROXY_SANITIZE=ON -DZULPROXY_WERROR=ON -DZULPROXY_BENCH=ON -DZULPROXY_TEST_PATH="$servers" >/dev/null ||
  die "configuring build/test failed (CMake's errors above say why)"
cmake --build "$build" -j "$(nproc)" || die "building build/test failed (the compiler's errors above)"
runTests "" "$build/ctest.log" --test-dir "$build" --output-on-failure -j "$(nproc)" ||
  finish "tests failed in build/test (listed above)"

# The pools once more under ThreadSanitizer, in a build tree of their own
# (it cannot share one with AddressSanitizer).
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZULPROXY_TSAN=ON -DZULPROXY_WERROR=ON -DZULPROXY_TEST_PATH="$servers" >/dev/null ||
  die "configuring build/tsan failed (CMake's errors above say why)"
cmake --build "$tsan" -j "$(nproc)" --target zulproxy_net_tests ||
  die "building build/tsan failed (the compiler's errors above)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  runTests "tsan:" "$tsan/ctest.log" --test-dir "$tsan" --output-on-failure -j "$(nproc)" -R '^net\.pool' ||
  finish "the pool tests failed under ThreadSanitizer (listed above)"

if ((${#skipped[@]} > 0)); then
  [[ "${ZULPROXY_NO_SKIPS:-}" != 1 ]] || finish "skipped groups fail this run (ZULPROXY_NO_SKIPS=1)"
  reportSkipped
else
  log "every test group ran"
fi
