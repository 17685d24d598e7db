#pragma once

#include <cstdint>

namespace zulproxy::platform {

/// Raises the soft limit on open descriptors as far as the hard limit allows
/// and returns the soft limit in force afterwards (a large number where the
/// system has no such limit). Failures leave the limit as it was.
std::int64_t raiseOpenFileLimit();

}  // namespace zulproxy::platform
