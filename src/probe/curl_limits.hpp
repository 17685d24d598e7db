#pragma once

// What libcurl's millisecond options can hold. They take a long, which is
// 32 bits on 64-bit Windows: a time cast to it unchecked wraps there.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace zulproxy::probe {

/// `timeLeft` as CURLOPT_TIMEOUT_MS and CURLOPT_CONNECTTIMEOUT_MS take it:
/// at most the largest long (about 24.8 days on Windows), so a longer time
/// is cut to the longest the option holds instead of wrapping; at least 1,
/// since 0 would mean no limit at all.
constexpr long curlMilliseconds(std::chrono::milliseconds timeLeft) {
  return static_cast<long>(
      std::clamp<std::int64_t>(timeLeft.count(), 1, std::numeric_limits<long>::max()));
}

}  // namespace zulproxy::probe
