// The open-file limit on POSIX: the soft limit raised to the hard one.

#include <sys/resource.h>

#include "platform/fd_limit.hpp"

namespace zulproxy::platform {

namespace {

// Linux refuses RLIM_INFINITY for open files (the ceiling is fs.nr_open), and
// nothing in this program needs more than about a million.
constexpr auto kCeiling = static_cast<rlim_t>(kOpenFileCeiling);

}  // namespace

std::int64_t raiseOpenFileLimit() {
  rlimit lim{};
  // Only a bad address or resource makes it fail, so this is a guard: the
  // stage then plans for the usual limit rather than for one slot.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kUsualOpenFileLimit;
  const rlim_t wanted = lim.rlim_max == RLIM_INFINITY ? kCeiling : lim.rlim_max;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > kCeiling) {
    return static_cast<std::int64_t>(kCeiling);
  }
  return static_cast<std::int64_t>(lim.rlim_cur);
}

}  // namespace zulproxy::platform
