#!/usr/bin/env bash
# Installs what is missing (and starts no service), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs the whole suite, then runs the pool tests again under ThreadSanitizer.
set -euo pipefail
name=test
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"
build="$root/build/test"

bash "$root/scripts/install-deps.sh" test
# The servers the tests start, unpacked rather than installed as services.
# It names what it could not get.
servers=$(bash "$root/scripts/test-servers.sh")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZULPROXY_SANITIZE=ON -DZULPROXY_WERROR=ON -DZULPROXY_BENCH=ON -DZULPROXY_TEST_PATH="$servers" >/dev/null ||
  die "configuring build/test failed (CMake's errors above say why)"
cmake --build "$build" -j "$(nproc)" || die "building build/test failed (the compiler's errors above)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || die "tests failed in build/test (listed above)"

# The pools once more under ThreadSanitizer, in a build tree of their own
# (it cannot share one with AddressSanitizer).
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZULPROXY_TSAN=ON -DZULPROXY_WERROR=ON -DZULPROXY_TEST_PATH="$servers" >/dev/null ||
  die "configuring build/tsan failed (CMake's errors above say why)"
cmake --build "$tsan" -j "$(nproc)" --target zulproxy_net_tests ||
  die "building build/tsan failed (the compiler's errors above)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)" -R '^net\.pool' ||
  die "the pool tests failed under ThreadSanitizer (listed above)"
