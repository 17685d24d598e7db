// The run counters and start times.

#include "state/run_state.hpp"

namespace zulproxy {

// Atomic, so that concurrent fetch_add calls lose no count.
std::atomic<std::int64_t> totalScraped{0};
std::atomic<std::int64_t> totalChecked{0};
std::atomic<std::int64_t> totalWorking{0};
std::atomic<std::int64_t> totalDead{0};

SteadyTime startTime{};
SteadyTime checkStartTime{};

// Wall-clock changes do not affect the result. For a start time never set, it is the time since
// the steady clock's epoch.
std::chrono::nanoseconds elapsedSince(SteadyTime since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              since);
}

}  // namespace zulproxy
