// Local time on POSIX.

#include "platform/local_time.hpp"

namespace zulproxy::platform {

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  ::localtime_r(&now, &out);
  return out;
}

}  // namespace zulproxy::platform
