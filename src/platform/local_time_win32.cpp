// Local time on Windows.

#include "platform/local_time.hpp"

namespace zulproxy::platform {

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  ::localtime_s(&out, &now);  // Microsoft's order: result first
  return out;
}

}  // namespace zulproxy::platform
