// The look-ups of the Linux tests' table on Windows: c-ares reads the
// system's own DNS settings, which under wine name the server of the
// namespace scripts/test-windows makes (127.0.0.1), where the tests' DNS
// server answers chosen names late.

#include <gtest/gtest.h>

#include <chrono>

#include "check/verdict.hpp"
#include "net/lookup_world.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;

// Nothing maps the echo host to loopback here: the name server does, at
// once. The world's time-out and lateness leave wine its slowness, and stay
// below the slow answers' delay.
TEST(LookUpWin32, SlowNamesKillOnlyTheirOwnProxiesAndTheStageEndsOnTime) {
  testing::checkTenProxiesWithSlowNames({kEchoHost});
}

}  // namespace
}  // namespace zulproxy
