#include "platform/fd_limit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "probe/loop.hpp"
#include "state/result.hpp"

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

// With every descriptor taken, a probe loop cannot get one for its poller:
// that ends the stage with libuv's words instead of a loop used
// uninitialised.
TEST(OpenFileLimit, ALoopWithNoDescriptorLeftIsFatal) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd = 0; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  std::exception_ptr thrown;
  try {
    probe::ProbeLoop loop(probe::ProbeSettings{});
  } catch (...) {
    thrown = std::current_exception();
  }
  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // Read only now: UndefinedBehaviorSanitizer's check of the call needs a
  // descriptor of its own.
  std::string said;
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const FatalError& e) {
    said = e.what();
  }
  EXPECT_EQ(said, "libuv cannot start a loop: too many open files");
}

}  // namespace
}  // namespace zulproxy::platform
