/*
 * Pins the exact bytes that the console block printers write, including colour sequences and line
 * feeds. Each test prints through a fresh CapturedConsole, so no output carries over, and compares
 * the joined text with a string built from the printed, printedLine and times helpers. With colour
 * off the expected text is the same but without any sequences.
 */
#include "console/blocks.hpp"

#include <gtest/gtest.h>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using namespace testing;  // the capture and its byte builders

TEST(Blocks, SectionHeaderBytes) {
  struct Case {
    std::string title;
    int dashes;
  };
  // The top rule shrinks as the title grows: 8 letters leave 42 dashes and 5 leave 45, a sum of
  // 50. At 50 letters none are left, and 51 must also give none, not a negative count.
  const Case cases[] = {{"SCRAPING", 42},
                        {"CHECKING", 42},
                        {"SAVED", 45},
                        {std::string(50, 'T'), 0},
                        {std::string(51, 'T'), 0}};
  for (const Case& c : cases) {
    CapturedConsole cc(true);
    printSectionHeader(cc.con, c.title, "Validating proxies...");
    const std::string want = "\n" + printed(neonCyan, "  ┌─") +
                             printed(neonPink, "[ " + c.title + " ]") +
                             printedLine(neonCyan, times("─", c.dashes)) +
                             printed(dimWhite, "  │ Validating proxies...\n") +
                             printedLine(neonCyan, "  └" + times("─", 60)) + "\n";
    EXPECT_EQ(cc.writer.text(), want) << c.title;
  }
}

TEST(Blocks, SectionHeaderWithColourOff) {
  CapturedConsole cc(false);
  printSectionHeader(cc.con, "SCRAPING", "Fetching proxies from 100+ sources...");
  EXPECT_EQ(cc.writer.text(), "\n  ┌─[ SCRAPING ]" + times("─", 42) +
                                  "\n  │ Fetching proxies from 100+ sources...\n  └" +
                                  times("─", 60) + "\n\n");
}

TEST(Blocks, BoxBytes) {
  struct Case {
    std::string message;
    int dashes;
  };
  // The border is six dashes longer than the message: 28 characters give 34, and an empty message
  // still gives 6.
  const Case cases[] = {{"No proxies found! Exiting...", 34}, {"", 6}};
  for (const Case& c : cases) {
    for (bool colour : {true, false}) {
      CapturedConsole cc(colour);
      printBox(cc.con, c.message, neonRed);
      const std::string top = "  ╭" + times("─", c.dashes) + "╮\n";
      const std::string mid = "  │  " + c.message + "  │\n";
      const std::string bottom = "  ╰" + times("─", c.dashes) + "╯\n";
      const std::string want =
          colour ? printed(neonRed, top) + printed(neonRed, mid) + printed(neonRed, bottom)
                 : top + mid + bottom;
      EXPECT_EQ(cc.writer.text(), want) << c.message << " colour " << colour;
    }
  }
  CapturedConsole cc(false);
  printBox(cc.con, "No proxies found! Exiting...", neonRed);
  const auto lines = cc.writer.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Counted in code points because each box character takes several bytes: 2 + 1 + 34 + 1 = 38.
  EXPECT_EQ(testing::codePoints(lines[0]), 38u);
  EXPECT_EQ(testing::codePoints(lines[1]), 36u);
}

TEST(Blocks, InputSectionBytes) {
  CapturedConsole cc(true);
  printInputSection(cc.con, "TIMEOUT SETTINGS");
  EXPECT_EQ(cc.writer.text(), printed(neonPink, "  ◆ ") +
                                  printedLine(neonWhite, "TIMEOUT SETTINGS") +
                                  printedLine(dimCyan, "  " + times("─", 40)));
}

}  // namespace
}  // namespace zulproxy
