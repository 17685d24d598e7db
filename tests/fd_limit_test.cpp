#include "platform/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zulproxy::platform {
namespace {

TEST(OpenFileLimit, SoftIsRaisedToHard) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 200) {
    GTEST_SKIP() << "needs a finite hard limit of at least 200";
  }
  rlimit lowered = before;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::int64_t got = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);

  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got, static_cast<std::int64_t>(before.rlim_max));
}

}  // namespace
}  // namespace zulproxy::platform
