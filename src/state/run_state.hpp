#pragma once

// The state one run shares between its stages: the counters and the two
// start times.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zulproxy {

/// Process-wide run counters: zero at start, only ever incremented by one,
/// always atomically. One process makes exactly one run, so none is reset.
extern std::atomic<std::int64_t> totalScraped;
extern std::atomic<std::int64_t> totalChecked;
extern std::atomic<std::int64_t> totalWorking;
extern std::atomic<std::int64_t> totalDead;

using SteadyTime = std::chrono::steady_clock::time_point;

/// Set by the run sequence right after the SCRAPING header; read by the final table.
extern SteadyTime startTime;
/// Set by the run sequence right after the CHECKING header; read by the live panel.
extern SteadyTime checkStartTime;

/// Time elapsed since `since`, on the steady clock.
std::chrono::nanoseconds elapsedSince(SteadyTime since);

}  // namespace zulproxy
