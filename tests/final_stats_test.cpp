/*
 * Checks the closing statistics box at two levels: the duration text by itself, then the whole box
 * as drawFinalStats prints it into a captured console. With colour off, the text is compared line
 * by line; with colour on, the style of single spans is compared instead, so layout and colouring
 * fail separately.
 */
#include "console/final_stats.hpp"

#include <gtest/gtest.h>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;
using testing::CapturedConsole;
using testing::Span;
using testing::times;

TEST(FinalStats, DurationText) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  // Rounding is to the nearest second with halves going up: 499'999'999ns gives 0s, 500ms gives
  // 1s. It comes before the split into units, so 3599.5 s becomes 3600 and reads 1h0m0s, not
  // 59m60s. Smaller units stay even when zero, and hours run past 24 without turning into days.
  const Case cases[] = {
      {0ns, "0s"},
      {300ms, "0s"},
      {400ms, "0s"},
      {499'999'999ns, "0s"},
      {500ms, "1s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {83s, "1m23s"},
      {83'400ms, "1m23s"},
      {3599'500ms, "1h0m0s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {25h + 1min + 1s, "25h1m1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(roundToSeconds(c.elapsed)), c.text) << c.elapsed.count();
  }
}

TEST(FinalStats, RowsAndRate) {
  struct Case {
    std::int64_t total;
    std::int64_t working;
    std::vector<std::string> rows;
  };
  // Padding counts bytes, which works because labels and values are plain ASCII; the multi-byte
  // icon is left out of it.
  auto row = [](std::string_view icon, std::string_view label, std::string_view value) {
    std::string l(label);
    l.resize(18, ' ');
    std::string v(value);
    v.resize(26, ' ');
    return "  ║  " + std::string(icon) + " " + l + v + "║";
  };
  // Dead is total minus working, and the rate has two decimals: 1 of 7 is 14.2857, shown as
  // 14.29%. With nothing working the rate row is left out altogether.
  const Case cases[] = {
      {7,
       1,
       {row("✓", "Working Proxies", "1"), row("✗", "Dead Proxies", "6"),
        row("◎", "Total Checked", "7"), row("⏱", "Total Time", "1m23s"),
        row("📈", "Success Rate", "14.29%")}},
      {5,
       0,
       {row("✓", "Working Proxies", "0"), row("✗", "Dead Proxies", "5"),
        row("◎", "Total Checked", "5"), row("⏱", "Total Time", "1m23s")}},
      {4,
       4,
       {row("✓", "Working Proxies", "4"), row("✗", "Dead Proxies", "0"),
        row("◎", "Total Checked", "4"), row("⏱", "Total Time", "1m23s"),
        row("📈", "Success Rate", "100.00%")}},
  };
  for (const Case& c : cases) {
    CapturedConsole cc(false);
    drawFinalStats(cc.con, c.total, c.working, 83'400ms);
    std::vector<std::string> want = {
        "",
        "  ╔" + times("═", 50) + "╗",
        "  ║           📊 FINAL STATISTICS 📊" + std::string(13, ' ') + "║",
        "  ╠" + times("═", 50) + "╣",
    };
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    want.push_back("  ╚" + times("═", 50) + "╝");
    EXPECT_EQ(cc.writer.lines(), want) << c.total << "/" << c.working;
  }
}

TEST(FinalStats, ColoursWithColourOn) {
  CapturedConsole cc(true);
  drawFinalStats(cc.con, 7, 1, 5s);
  const auto lines = testing::spanLines(testing::spans(cc.writer));
  // Four lines above the rows, five rows and the bottom rule; one working proxy is enough to bring
  // in the rate row. The assertion also guards the fixed indexes below.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].front().kind, Span::kPlain);
  struct RuleCase {
    std::size_t line;
    const Style& cell0;
    const Style& cell1;
  };
  // A rule is 52 spans: a corner, 50 cells coloured one by one in turn, and the other corner. Cell
  // n is span n + 1, so cell 49, being odd, has the colour of cell 1. The top rule starts with
  // pink, the other two with cyan.
  for (const RuleCase& r : {RuleCase{1, neonPink, neonCyan}, RuleCase{3, neonCyan, neonPink},
                            RuleCase{9, neonCyan, neonPink}}) {
    const auto& l = lines[r.line];
    ASSERT_EQ(l.size(), 52u) << r.line;
    EXPECT_EQ(l[0].style, neonPink.start) << "left corner of line " << r.line;
    EXPECT_EQ(l[1].style, r.cell0.start) << r.line;
    EXPECT_EQ(l[2].style, r.cell1.start) << r.line;
    EXPECT_EQ(l[50].style, r.cell1.start) << "cell 49 of line " << r.line;
    EXPECT_EQ(l[51].kind, Span::kPrintln);
    EXPECT_EQ(l[51].style, neonCyan.start);
  }
  const Style* rowColours[] = {&neonGreen, &neonRed, &neonYellow, &neonCyan, &neonPink};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& l = lines[4 + i];
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].style, neonPink.start);
    EXPECT_EQ(l[1].style, rowColours[i]->start) << i;
    EXPECT_EQ(l[2].style, dimWhite.start) << i;
    EXPECT_EQ(l[3].style, rowColours[i]->start) << i;
    EXPECT_EQ(l[4].style, neonCyan.start) << i;
  }
  EXPECT_EQ(lines[2][1].style, neonWhite.start);
  EXPECT_EQ(lines[2][2].kind, Span::kPlain);
}

}  // namespace
}  // namespace zulproxy
