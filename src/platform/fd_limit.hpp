#pragma once

// How many descriptors the check stage may hold open at once.

#include <cstdint>

namespace zulproxy::platform {

/// The most open descriptors the program plans for; Windows has no
/// per-process limit, and the figure keeps the pool's arithmetic the same.
inline constexpr std::int64_t kOpenFileCeiling = std::int64_t{1} << 20;

/// Raises the soft limit on open descriptors as far as the hard limit allows
/// (to `kOpenFileCeiling` where the hard limit is infinite) and returns the
/// soft limit in force afterwards, capped at `kOpenFileCeiling`. Failures
/// leave the limit as it was; a limit that cannot even be read counts as
/// `kUsualOpenFileLimit`.
std::int64_t raiseOpenFileLimit();

/// The soft limit most systems start a program with.
inline constexpr std::int64_t kUsualOpenFileLimit = 1024;

}  // namespace zulproxy::platform
