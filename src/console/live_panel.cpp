#include "console/live_panel.hpp"

#include <chrono>
#include <limits>

#include "console/text_format.hpp"
#include "state/run_state.hpp"

namespace zulproxy {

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

void drawStats(Console& con, std::int64_t total, const PanelReading& reading) {
  const PanelFigures f = panelFigures(total, reading);
  const std::string rule = repeatText("─", 61);

  con.plain("\033[7A\033[J");
  con.plain("\n");

  con.print(neonCyan, "  ╭");
  con.print(neonPink, rule);
  con.println(neonCyan, "╮");

  con.print(neonCyan, "  │  ");
  con.printf(neonGreen, "✓ WORKING: %-6lld", static_cast<long long>(reading.working));
  con.print(dimWhite, "  │  ");
  con.printf(neonRed, "✗ DEAD: %-6lld", static_cast<long long>(reading.dead));
  con.print(dimWhite, "  │  ");
  con.printf(neonYellow, "◎ TOTAL: %-6lld", static_cast<long long>(total));
  con.println(neonCyan, "  │");

  con.print(neonCyan, "  │  ");
  con.printf(neonCyan, "⟳ CHECKED: %-5lld", static_cast<long long>(reading.checked));
  con.print(dimWhite, "  │  ");
  con.printf(neonPink, "⚡ CPM: %-7lld", static_cast<long long>(f.cpm));
  con.print(dimWhite, "  │  ");
  con.printf(neonWhite, "⏱ %.0fs", reading.elapsed);
  con.plain(std::string(8, ' '));
  con.println(neonCyan, "│");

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

void printStats(Console& con, std::int64_t total) {
  PanelReading reading;
  reading.checked = totalChecked.load();
  reading.working = totalWorking.load();
  reading.dead = totalDead.load();
  const auto since = elapsedSince(checkStartTime);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  reading.elapsed =
      static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
  drawStats(con, total, reading);
}

}  // namespace zulproxy
