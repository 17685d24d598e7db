#pragma once

#include <cstdint>

#include "console/style.hpp"

namespace zulproxy {

/// What one panel draw shows besides the total: the three counters, each
/// read once, and the seconds since checking began.
struct PanelReading {
  std::int64_t checked = 0;
  std::int64_t working = 0;
  std::int64_t dead = 0;
  double elapsed = 0;  ///< seconds, fractional
};

/// Values derived for one draw, in the order and precision the panel uses.
struct PanelFigures {
  std::int64_t cpm = 0;     ///< checks per minute, truncated
  double progress = 0;      ///< per cent of `total` checked
  std::int64_t filled = 0;  ///< full cells of the 30-cell bar, at most 30
};

inline constexpr std::int64_t kBarWidth = 30;

PanelFigures panelFigures(std::int64_t total, const PanelReading& reading);

/// One draw of the live panel from the given values: cursor up 7 rows and
/// erase, then the six panel lines.
void drawStats(Console& con, std::int64_t total, const PanelReading& reading);

/// One draw from the run counters and the time since `checkStartTime`.
void printStats(Console& con, std::int64_t total);

}  // namespace zulproxy
