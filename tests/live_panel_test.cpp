/*
 * Checks the statistics panel at two levels: the numbers computed from a reading, and the exact
 * bytes and pieces a draw sends to a captured console. Free draws take a flag that says whether to
 * move the cursor up over an earlier panel, while a LivePanel keeps that state itself between
 * draws. The later tests therefore use free draws on separate consoles as the reference for what a
 * LivePanel writes. The expected strings fix the row count, padding and order of styled pieces, so
 * a layout change has to be made in them too.
 */
#include "console/live_panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using namespace testing;  // the capture and its byte builders

// Each row is checked twice, once as computed figures and once as text in a colourless draw,
// because the percentage and the seconds are compared only as drawn.
TEST(LivePanel, Figures) {
  struct Case {
    std::int64_t total;
    PanelReading reading;
    std::int64_t cpm;
    const char* percent;
    std::int64_t filled;
    const char* seconds;
  };
  // A reading lists checked, working, dead and elapsed seconds. The rate is checked * 60 /
  // seconds, cut to a whole number: 15 in 1.6 s is 562.5, so 562, while the same 1.6 s is shown
  // rounded as 2s. Filled cells are cut too: 1 of 3 gives 9 and 2 of 3 gives 19, so rounding to
  // nearest would fail here. A zero total or zero time gives 0, and 15 of 10 shows 150.0% but
  // stops at 30 cells.
  const Case cases[] = {
      {3, {1, 0, 1, 10.0}, 6, "33.3%", 9, "10s"},
      {3, {2, 1, 1, 10.0}, 12, "66.7%", 19, "10s"},
      {3, {3, 1, 2, 10.0}, 18, "100.0%", 30, "10s"},
      {1000, {150, 0, 0, 30.0}, 300, "15.0%", 4, "30s"},
      {1000, {100, 0, 0, 7.0}, 857, "10.0%", 3, "7s"},
      {0, {4, 0, 0, 60.0}, 4, "0.0%", 0, "60s"},
      {10, {15, 0, 0, 1.6}, 562, "150.0%", 30, "2s"},
      {10, {0, 0, 0, 0.0}, 0, "0.0%", 0, "0s"},
      {10, {1, 0, 0, 0.4}, 150, "10.0%", 3, "0s"},
  };
  for (const Case& c : cases) {
    const PanelFigures f = panelFigures(c.total, c.reading);
    EXPECT_EQ(f.cpm, c.cpm) << c.total << "/" << c.reading.checked;
    EXPECT_EQ(f.filled, c.filled) << c.total << "/" << c.reading.checked;

    CapturedConsole cc(false);
    drawStats(cc.con, c.total, c.reading, false);
    const auto lines = cc.writer.lines();
    // Stops the test here on a wrong count, since the rows are indexed below. Row 0 holds the
    // cursor sequence, rows 1 and 5 the borders, row 3 the rate and time, row 4 the bar.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[3].find(std::string("⏱ ") + c.seconds + "        │"), std::string::npos)
        << lines[3];
    // The 18 spaces after the percentage are fixed, so the right border moves with the length of
    // that text.
    const std::string bar = "[" + times("█", static_cast<int>(c.filled)) +
                            times("░", 30 - static_cast<int>(c.filled)) + "] " + c.percent +
                            std::string(18, ' ') + "│";
    EXPECT_EQ(lines[4], "  │  " + bar);
  }
}

// A first draw moves up nothing; a later one moves up over the six rows of
// the draw before. Everything after that first piece is the same.
TEST(LivePanel, DrawBytes) {
  const std::string rule = times("─", 61);
  const std::string panel =
      "\n" + printed(neonCyan, "  ╭") + printed(neonPink, rule) + printedLine(neonCyan, "╮") +
      printed(neonCyan, "  │  ") + printed(neonGreen, "✓ WORKING: 1     ") +
      printed(dimWhite, "  │  ") + printed(neonRed, "✗ DEAD: 1     ") + printed(dimWhite, "  │  ") +
      printed(neonYellow, "◎ TOTAL: 3     ") + printedLine(neonCyan, "  │") +
      printed(neonCyan, "  │  ") + printed(neonCyan, "⟳ CHECKED: 2    ") +
      printed(dimWhite, "  │  ") + printed(neonPink, "⚡ CPM: 17     ") +
      printed(dimWhite, "  │  ") + printed(neonWhite, "⏱ 7s") + std::string(8, ' ') +
      printedLine(neonCyan, "│") + printed(neonCyan, "  │  ") + printed(dimWhite, "[") +
      printed(neonGreen, times("█", 19)) + printed(dimWhite, times("░", 11)) +
      printed(dimWhite, "] ") + printed(neonYellow, "66.7%") + std::string(18, ' ') +
      printedLine(neonCyan, "│") + printed(neonCyan, "  ╰") + printed(neonPink, rule) +
      printedLine(neonCyan, "╯");
  // The leading line feed counts as a row: with the five lines of the box it makes the six that a
  // later draw moves up over.
  const std::string plainPanel =
      "\n  ╭" + rule + "╮\n" +
      "  │  ✓ WORKING: 1       │  ✗ DEAD: 1       │  ◎ TOTAL: 3       │\n" +
      "  │  ⟳ CHECKED: 2      │  ⚡ CPM: 17       │  ⏱ 7s        │\n" + "  │  [" + times("█", 19) +
      times("░", 11) + "] 66.7%" + std::string(18, ' ') + "│\n" + "  ╰" + rule + "╯\n";
  // The piece count catches a change in how the output is split even when the joined text stays
  // equal. It is the same for first and later draws, so the cursor-up and the clear go out as one
  // piece.
  struct Case {
    bool colour;
    bool first;
    std::string want;
    std::size_t pieces;
  };
  const Case cases[] = {
      {true, true, "\033[J" + panel, 75},
      {true, false, "\033[6A\033[J" + panel, 75},
      {false, true, "\033[J" + plainPanel, 31},
      {false, false, "\033[6A\033[J" + plainPanel, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colour ? "colour, " : "no colour, ") +
                 (c.first ? "first draw" : "later draw"));
    CapturedConsole cc(c.colour);
    drawStats(cc.con, 3, PanelReading{2, 1, 1, 7.0}, c.first);
    EXPECT_EQ(cc.writer.text(), c.want);
    EXPECT_EQ(cc.writer.pieces.size(), c.pieces);
    EXPECT_FALSE(cc.writer.pieces.front().styled) << "the cursor piece is plain output";
    const std::string text = cc.writer.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kPanelRows)
        << "a later draw moves up over exactly the rows a draw writes";
  }
}

// The panel of a stage: only its first draw skips the cursor-up, whatever
// the values, and each draw is drawStats's.
TEST(LivePanel, OnlyTheFirstDrawOfAPanelStaysWhereItIs) {
  // The first reading is all zeros and the last two have equal counts, so a panel that guessed
  // from the values whether it had drawn before would fail.
  const PanelReading readings[] = {{0, 0, 0, 0.0}, {1, 1, 0, 0.2}, {3, 1, 2, 0.4}, {3, 1, 2, 0.6}};
  CapturedConsole panelOut(true);
  LivePanel panel(panelOut.con, 3);
  std::string want;
  bool first = true;
  for (const PanelReading& r : readings) {
    panel.draw(r);
    CapturedConsole one(true);
    drawStats(one.con, 3, r, first);
    want += one.writer.text();
    first = false;
  }
  EXPECT_EQ(panelOut.writer.text(), want);
  const std::string all = panelOut.writer.text();
  EXPECT_TRUE(all.starts_with("\033[J\n")) << "first draw";
  std::size_t later = 0;
  // Stepping one past each match keeps the search from finding the same one again.
  for (std::size_t at = 0; (at = all.find("\033[6A\033[J\n", at)) != std::string::npos; ++at)
    ++later;
  EXPECT_EQ(later, std::size(readings) - 1);

  // A second panel, as the next stage would have, starts afresh.
  CapturedConsole nextOut(false);
  LivePanel next(nextOut.con, 3);
  next.draw(readings[0]);
  EXPECT_EQ(nextOut.writer.pieces.front().bytes, "\033[J");
}

// A line the notices give is printed in red where the panel stood, and the
// panel is drawn afresh below it: the next draw moves up over the panel
// only, so the line stays on screen.
TEST(LivePanel, NoticeStaysAboveThePanel) {
  const PanelReading r{1, 1, 0, 0.2};
  const std::string line = "  ✗ Could not write success.txt: No space left on device\n";
  // Reference bytes for one draw from a console of its own; true leaves out the cursor-up.
  auto draw = [&](bool first) {
    CapturedConsole one(true);
    drawStats(one.con, 3, r, first);
    return one.writer.text();
  };
  struct Case {
    const char* name;
    int noticeAt;  ///< the draw whose asking gives the line
    std::string want;
  };
  // In the second case the old panel is erased first, then the line is printed, and the panel
  // follows as a first draw. A cursor-up there would overwrite the line just printed.
  const Case cases[] = {
      {"before the first draw", 0, printed(neonRed, line) + draw(true) + draw(false) + draw(false)},
      {"between draws", 1,
       draw(true) + "\033[6A\033[J" + printed(neonRed, line) + draw(true) + draw(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    CapturedConsole out(true);
    LivePanel panel(out.con, 3, [&]() -> std::optional<std::string> {
      // The post-increment numbers the calls from 0, so the line is given once and the other draws
      // get nothing.
      return asked++ == c.noticeAt ? std::optional<std::string>(line) : std::nullopt;
    });
    for (int i = 0; i < 3; ++i) panel.draw(r);
    EXPECT_EQ(asked, 3) << "asked once per draw";
    EXPECT_EQ(out.writer.text(), c.want);
  }
}

// With all 30 cells filled, the unfilled part is still printed as an empty styled piece. Colour is
// on because without it such a piece leaves no trace in the text.
TEST(LivePanel, FullBarHasAnEmptyDimPiece) {
  CapturedConsole cc(true);
  drawStats(cc.con, 5, PanelReading{5, 5, 0, 3.0}, false);
  EXPECT_NE(cc.writer.text().find(printed(dimWhite, "") + printed(dimWhite, "] ")),
            std::string::npos);
}

// The working and total counts are padded to six characters, so seven digits push the borders
// right instead of being cut. The rate is 1234567 * 60 = 74074020.
TEST(LivePanel, WideCountsPushTheLine) {
  CapturedConsole cc(false);
  drawStats(cc.con, 9999999, PanelReading{1234567, 1234567, 0, 1.0}, false);
  const auto lines = cc.writer.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "\033[6A\033[J");
  EXPECT_EQ(lines[2], "  │  ✓ WORKING: 1234567  │  ✗ DEAD: 0       │  ◎ TOTAL: 9999999  │");
  EXPECT_EQ(lines[3], "  │  ⟳ CHECKED: 1234567  │  ⚡ CPM: 74074020  │  ⏱ 1s        │");
}

// The rate and the bar length both come out far beyond the 64-bit range here, and converting such
// a floating-point value to an integer is undefined in C++. The results must be limited to the
// largest count and the full bar width.
TEST(LivePanel, ExtremeCountsStayDefined) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const PanelFigures f = panelFigures(1, PanelReading{kMax, kMax, 0, 1e-9});
  EXPECT_EQ(f.cpm, kMax);
  EXPECT_EQ(f.filled, kBarWidth);
}

}  // namespace
}  // namespace zulproxy
