// The live panel's figures and its drawing.

#include "console/live_panel.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <string>

#include "console/text_format.hpp"
#include "state/run_state.hpp"

namespace zulproxy {

static_assert(kPanelRows == 6, "the cursor-up of a later draw, ESC [6A, spells out kPanelRows");

namespace {

struct Figure {
  const Style& style;
  std::string text;
};

// A row of three figures in the frame: dim separators between them, then
// `padding` plain blanks and the frame's `close`.
void figureRow(Console& con, const std::array<Figure, 3>& figures, int padding,
               std::string_view close) {
  con.print(neonCyan, "  │  ");
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (i > 0) con.print(dimWhite, "  │  ");
    con.print(figures[i].style, figures[i].text);
  }
  if (padding > 0) con.plain(std::string(static_cast<std::size_t>(padding), ' '));
  con.println(neonCyan, close);
}

}  // namespace

PanelFigures panelFigures(std::int64_t total, const PanelReading& reading) {
  PanelFigures f;
  // Each division comes before the multiplication that follows it: 1 of 3
  // gives 33.33...% and 9 cells, not 10.
  if (reading.elapsed > 0) {
    // Clamped before the conversion, which is undefined for a value out of range.
    const double cpm = static_cast<double>(reading.checked) / reading.elapsed * 60;
    f.cpm =
        cpm >= 0x1p63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(cpm);
  }
  if (total > 0) {
    f.progress = static_cast<double>(reading.checked) / static_cast<double>(total) * 100;
  }
  const double cells = f.progress / 100 * static_cast<double>(kBarWidth);
  f.filled = cells >= static_cast<double>(kBarWidth) ? kBarWidth : static_cast<std::int64_t>(cells);
  return f;
}

void drawStats(Console& con, std::int64_t total, const PanelReading& reading, bool first) {
  const PanelFigures f = panelFigures(total, reading);
  const std::string rule = repeatText("─", 61);

  // Written plain, so even with colour off. Moving up exactly the rows the
  // previous draw wrote keeps everything above the panel on screen; a first
  // draw has nothing of its own to move over and only erases below itself.
  con.plain(first ? "\033[J" : "\033[6A\033[J");
  con.plain("\n");

  con.print(neonCyan, "  ╭");
  con.print(neonPink, rule);
  con.println(neonCyan, "╮");

  figureRow(con,
            {{{neonGreen, formatText("✓ WORKING: %-6lld", static_cast<long long>(reading.working))},
              {neonRed, formatText("✗ DEAD: %-6lld", static_cast<long long>(reading.dead))},
              {neonYellow, formatText("◎ TOTAL: %-6lld", static_cast<long long>(total))}}},
            0, "  │");
  figureRow(con,
            {{{neonCyan, formatText("⟳ CHECKED: %-5lld", static_cast<long long>(reading.checked))},
              {neonPink, formatText("⚡ CPM: %-7lld", static_cast<long long>(f.cpm))},
              {neonWhite, formatText("⏱ %.0fs", reading.elapsed)}}},
            8, "│");

  con.print(neonCyan, "  │  ");
  con.print(dimWhite, "[");
  con.print(neonGreen, repeatText("█", f.filled));
  con.print(dimWhite, repeatText("░", kBarWidth - f.filled));
  con.print(dimWhite, "] ");
  con.printf(neonYellow, "%.1f%%", f.progress);
  con.plain(std::string(18, ' '));
  con.println(neonCyan, "│");

  con.print(neonCyan, "  ╰");
  con.print(neonPink, rule);
  con.println(neonCyan, "╯");
}

PanelReading readRunCounters() {
  PanelReading reading;
  reading.checked = totalChecked.load();
  reading.working = totalWorking.load();
  reading.dead = totalDead.load();
  const auto since = elapsedSince(checkStartTime);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  reading.elapsed =
      static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
  return reading;
}

void LivePanel::draw(const PanelReading& reading) {
  if (notices_) {
    if (const auto line = notices_()) {
      // Over the previous draw, which the panel drawn below replaces.
      if (drawn_) con_.plain("\033[6A\033[J");
      con_.print(neonRed, *line);
      drawn_ = false;
    }
  }
  drawStats(con_, total_, reading, !drawn_);
  drawn_ = true;
}

}  // namespace zulproxy
