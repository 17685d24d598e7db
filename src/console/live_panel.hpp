#pragma once

// The live panel of the checking stage: its figures from the run counters
// and the escape sequences that redraw it in place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

/// Rows one draw writes: the empty line and the five framed lines.
inline constexpr int kPanelRows = 6;

/// One draw of the live panel from the given values: unless it is the
/// `first` of its stage, the cursor moves up over the previous draw's
/// `kPanelRows` rows; then erase to the end of the screen and the six lines.
void drawStats(Console& con, std::int64_t total, const PanelReading& reading, bool first);

/// The run counters, each read once, and the seconds since `checkStartTime`.
PanelReading readRunCounters();

/// The live panel of one checking stage. Its first draw starts where the
/// cursor is, below everything printed so far; each later draw replaces the
/// one before and nothing above it. Draws must not overlap.
class LivePanel {
 public:
  /// Where the draws learn of a line to print above the panel; asked once
  /// per draw, from the drawing thread.
  using Notices = std::function<std::optional<std::string>()>;

  /// A line that `notices` gives is printed in `neonRed` where the panel
  /// stood, and the panel is drawn afresh below it, so the line stays.
  LivePanel(Console& con, std::int64_t total, Notices notices = {})
      : con_(con), total_(total), notices_(std::move(notices)) {}

  /// One draw from the given values.
  void draw(const PanelReading& reading);
  /// One draw from the run counters.
  void printStats() { draw(readRunCounters()); }

 private:
  Console& con_;
  const std::int64_t total_;
  const Notices notices_;
  bool drawn_ = false;
};

}  // namespace zulproxy
