#pragma once

// The closing statistics table.

#include <chrono>
#include <cstdint>
#include <string>

#include "console/style.hpp"

namespace zulproxy {

/// A duration rounded to the nearest whole second, an exact half up.
std::int64_t roundToSeconds(std::chrono::nanoseconds elapsed);

/// "45s", "1m23s", "25h1m1s": no days, no zero padding, every part present
/// from the largest one down.
std::string durationText(std::int64_t seconds);

/// The closing table from its values: `elapsed` is the run time shown.
void drawFinalStats(Console& con, std::int64_t total, std::int64_t working,
                    std::chrono::nanoseconds elapsed);

/// The closing table, timed from `startTime`.
void printFinalStats(Console& con, std::int64_t total, std::int64_t working);

}  // namespace zulproxy
