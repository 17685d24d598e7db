#include "platform/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace zulproxy::platform {
namespace {

// The soft limit goes up to the hard one; what the pool is told is that
// limit, capped at the ceiling, whatever the host's hard limit is.
TEST(OpenFileLimit, SoftIsRaisedToHardAndReportedUpToTheCeiling) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 200) {
    GTEST_SKIP() << "needs a finite hard limit of at least 200";
  }
  // Lowered first, so a raise that does nothing cannot pass.
  rlimit lowered = before;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::int64_t got = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);

  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got, std::min(static_cast<std::int64_t>(before.rlim_max), kOpenFileCeiling));
}

}  // namespace
}  // namespace zulproxy::platform
