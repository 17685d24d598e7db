/*
 * Checks the banner in two stages: first the constants it is built from, then what printBanner
 * writes to a captured console. Widths matter in two units, since the box-drawing characters take
 * several bytes each in UTF-8 while the frame is 66 columns wide. With colour off the plain text
 * is compared whole. With colour on, the same text must remain once the colour codes are stripped,
 * and then the styles are checked span by span, by line index.
 */
#include "console/banner.hpp"

#include <gtest/gtest.h>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using testing::CapturedConsole;
using testing::codePoints;
using testing::Span;
using testing::times;

TEST(Banner, ArtRowsKeepTheirForm) {
  const std::string_view allowed[] = {" ", "█", "╗", "╔", "╝", "╚", "═", "║"};
  for (std::size_t row = 0; row < kBannerArt.size(); ++row) {
    const std::string_view art = kBannerArt[row];
    EXPECT_EQ(codePoints(art), 74u) << row;
    EXPECT_TRUE(art.starts_with("    ")) << row;
    EXPECT_GT(art.size(), 66u) << "a row must be too long in bytes to be padded: " << row;
    std::string_view rest = art;
    while (!rest.empty()) {
      bool known = false;
      for (std::string_view a : allowed) {
        if (rest.starts_with(a)) {
          known = true;
          rest.remove_prefix(a.size());
          break;
        }
      }
      // Has to be fatal: an unknown character is not removed from `rest`, so carrying on would
      // loop for ever.
      ASSERT_TRUE(known) << "row " << row << " has an unexpected character near: " << rest;
    }
  }
  EXPECT_EQ(kBannerArt[5].find("█"), std::string_view::npos) << "last row is shadow only";
  EXPECT_EQ(kBannerSubtitle.size(), 70u);
  EXPECT_EQ(codePoints(kBannerSubtitle), 60u);
  EXPECT_EQ(kBannerCredit, "                     by Quorvaline");
  EXPECT_EQ(kBannerContact.size(), 62u);
  EXPECT_TRUE(kBannerContact.starts_with("      ") && !kBannerContact.starts_with("       "));
  for (char c : kBannerContact) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "ASCII only";
}

TEST(Banner, LinesWithColourOff) {
  CapturedConsole cc(false);
  printBanner(cc.con);
  const std::string rule = times("═", 66);
  const std::string blank = "  ║" + std::string(66, ' ') + "║";
  std::vector<std::string> want = {"", "  ╔" + rule + "╗", blank};
  for (std::string_view art : kBannerArt) want.push_back("  ║" + std::string(art) + "║");
  want.push_back(blank);
  // 70 bytes but 60 characters, so a width counted in bytes sees no room to pad and the right
  // border comes 6 columns early.
  want.push_back("  ║" + std::string(kBannerSubtitle) + "║");
  want.push_back(blank);
  want.push_back("  ║" + std::string(kBannerCredit) + std::string(32, ' ') + "║");
  // 62 ASCII characters and 4 spaces fill the 66 columns of the frame.
  want.push_back("  ║" + std::string(kBannerContact) + std::string(4, ' ') + "║");
  want.push_back(blank);
  want.push_back("  ╚" + rule + "╝");
  want.push_back("");
  EXPECT_EQ(cc.writer.lines(), want);
  EXPECT_EQ(cc.writer.text().back(), '\n');
  EXPECT_EQ(testing::stripSgr(cc.writer.text()), cc.writer.text());
}

TEST(Banner, ColoursWithColourOn) {
  CapturedConsole on(true);
  printBanner(on.con);
  CapturedConsole off(false);
  printBanner(off.con);
  EXPECT_EQ(testing::stripSgr(on.writer.text()), off.writer.text());

  const auto lines = testing::spanLines(testing::spans(on.writer));
  // An empty line, rule, blank, six art rows, blank, subtitle, blank, credit, contact, blank,
  // rule, empty line: 17, so the rules are at 1 and 15.
  ASSERT_EQ(lines.size(), 17u);
  for (std::size_t ruleLine : {std::size_t{1}, std::size_t{15}}) {
    const auto& rule = lines[ruleLine];
    // The left corner, the 66 cells and the right corner are a span each.
    ASSERT_EQ(rule.size(), 68u) << ruleLine;
    EXPECT_EQ(rule.front().style, gradientCyan.start);
    EXPECT_EQ(rule.front().text, ruleLine == 1 ? "  ╔" : "  ╚");
    struct Cell {
      int index;
      const Style& style;
    };
    // The 66 cells fall into three runs of 22, so the first and last cell of each run are looked
    // at: 0 and 21, 22 and 43, 44 and 65.
    for (const Cell& c :
         {Cell{0, gradientCyan}, Cell{21, gradientCyan}, Cell{22, gradientPurple},
          Cell{43, gradientPurple}, Cell{44, gradientBlue}, Cell{65, gradientBlue}}) {
      // Span 0 is the corner, so cell 0 is span 1.
      const Span& s = rule[static_cast<std::size_t>(c.index) + 1];
      EXPECT_EQ(s.kind, Span::kPrint);
      EXPECT_EQ(s.text, "═");
      EXPECT_EQ(s.style, c.style.start) << "cell " << c.index;
    }
    EXPECT_EQ(rule.back().kind, Span::kPrintln);
    EXPECT_EQ(rule.back().style, gradientBlue.start);
  }
  const Style* rowStyles[] = {&neonCyan,       &gradientPurple, &neonPink,
                              &gradientPurple, &neonCyan,       &gradientBlue};
  for (std::size_t line = 2; line <= 14; ++line) {
    const auto& l = lines[line];
    EXPECT_EQ(l.front().style, gradientCyan.start) << line;
    EXPECT_EQ(l.front().text, "  ║") << line;
    EXPECT_EQ(l.back().style, gradientBlue.start) << line;
    EXPECT_EQ(l.back().text, "║") << line;
    if (line >= 3 && line <= 8) {
      ASSERT_EQ(l.size(), 3u) << "no padding after an art row: " << line;
      EXPECT_EQ(l[1].style, rowStyles[line - 3]->start) << line;
    }
  }
  EXPECT_EQ(lines[10].size(), 3u) << "no padding after the subtitle";
  EXPECT_EQ(lines[10][1].style, neonYellow.start);
  EXPECT_EQ(lines[12][1].style, neonPink.start);
  EXPECT_EQ(lines[12][2].kind, Span::kPlain);
  EXPECT_EQ(lines[13][1].style, dimCyan.start);
  EXPECT_EQ(lines[2][1].kind, Span::kPlain) << "blank framed line spaces are plain";
  EXPECT_EQ(lines[0].front().kind, Span::kPlain);
  EXPECT_EQ(lines[16].front().kind, Span::kPlain);
}

}  // namespace
}  // namespace zulproxy
