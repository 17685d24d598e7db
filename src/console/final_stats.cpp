// The closing statistics table and its duration text.

#include "console/final_stats.hpp"

#include <vector>

#include "console/text_format.hpp"
#include "state/run_state.hpp"

namespace zulproxy {

namespace {

// The icons, labels and title are views of string literals, so rows built from them can hold them
// without owning any text.
constexpr std::string_view kTitle = "           📊 FINAL STATISTICS 📊";
constexpr int kRuleCells = 50;

struct Row {
  std::string_view icon;
  std::string_view label;
  std::string value;
  // Points at one of the global styles, which outlives the row. The icon and the value share it,
  // while the label stays in dimWhite.
  const Style* color;
};

// A double rule of 50 cells whose colours alternate; `evenStyle` colours
// cell 0.
void alternatingRule(Console& con, std::string_view left, std::string_view right,
                     const Style& evenStyle, const Style& oddStyle) {
  con.print(neonPink, left);
  for (int cell = 0; cell < kRuleCells; ++cell) {
    // Cell 0 is even, so swapping the two style arguments shifts the colour pattern by one cell
    // from one rule to the next.
    con.print(cell % 2 == 0 ? evenStyle : oddStyle, "═");
  }
  con.println(neonCyan, right);
}

}  // namespace

// Integer division truncates toward zero, so negative values need their own branch to keep a half
// rounding up: 1.5 s gives 2, -1.5 s gives -1 and -1.6 s gives -2.
std::int64_t roundToSeconds(std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t ns = elapsed.count();
  if (ns >= 0) return (ns + kSecond / 2) / kSecond;
  return -((-ns + kSecond / 2 - 1) / kSecond);
}

std::string durationText(std::int64_t seconds) {
  const long long s = seconds;
  if (s < 60) return formatText("%llds", s);
  if (s < 3600) return formatText("%lldm%llds", s / 60, s % 60);
  // The operators group from the left: 90061 leaves 61 after whole hours, which gives 25h1m1s.
  return formatText("%lldh%lldm%llds", s / 3600, s % 3600 / 60, s % 60);
}

void drawFinalStats(Console& con, std::int64_t total, std::int64_t working,
                    std::chrono::nanoseconds elapsed) {
  con.plain("\n");
  alternatingRule(con, "  ╔", "╗", neonPink, neonCyan);

  con.print(neonPink, "  ║");
  con.print(neonWhite, kTitle);
  con.plain(std::string(13, ' '));
  con.println(neonCyan, "║");

  alternatingRule(con, "  ╠", "╣", neonCyan, neonPink);

  const std::int64_t seconds = roundToSeconds(elapsed);
  std::vector<Row> stats = {
      {"✓", "Working Proxies", formatText("%lld", static_cast<long long>(working)), &neonGreen},
      {"✗", "Dead Proxies", formatText("%lld", static_cast<long long>(total - working)), &neonRed},
      {"◎", "Total Checked", formatText("%lld", static_cast<long long>(total)), &neonYellow},
      {"⏱", "Total Time", durationText(seconds), &neonCyan},
  };
  // With no working proxy the row is left out, which also avoids dividing zero by zero for an
  // empty run. One of three gives 33.33%.
  if (working > 0) {
    const double successRate = static_cast<double>(working) / static_cast<double>(total) * 100;
    stats.push_back({"📈", "Success Rate", formatText("%.2f%%", successRate), &neonPink});
  }

  for (const Row& row : stats) {
    // printf's %s needs a terminating NUL, which a string_view does not promise.
    const std::string icon(row.icon);
    const std::string label(row.label);
    con.print(neonPink, "  ║  ");
    con.printf(*row.color, "%s ", icon.c_str());
    con.printf(dimWhite, "%-18s", label.c_str());
    con.printf(*row.color, "%-26s", row.value.c_str());
    con.println(neonCyan, "║");
  }

  alternatingRule(con, "  ╚", "╝", neonCyan, neonPink);
}

void printFinalStats(Console& con, std::int64_t total, std::int64_t working) {
  drawFinalStats(con, total, working, elapsedSince(startTime));
}

}  // namespace zulproxy
