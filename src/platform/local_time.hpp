#pragma once

// The local wall-clock time, for the result files' names.

#include <ctime>

namespace zulproxy::platform {

/// The wall-clock time now, broken down in local time.
std::tm localNow();

}  // namespace zulproxy::platform
