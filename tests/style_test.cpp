/*
 * Checks the byte sequences of the styles, the pieces each console operation hands to its writer,
 * and the rule that turns colour on or off. CapturedConsole keeps every write as a separate piece
 * with a flag for styled output, so the tests see how the bytes were split as well as what they
 * are.
 */
#include "console/style.hpp"

#include <gtest/gtest.h>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using testing::CapturedConsole;

TEST(Style, SequencesOfEveryStyle) {
  struct Case {
    const Style& style;
    const char* start;
    const char* lineEnd;
  };
  // The bold styles set a bright colour with ;1 and end a line with 0;22, which resets everything
  // and then sets normal intensity. The dim ones set no bold, so a plain 0 is enough.
  const Case cases[] = {
      {gradientPurple, "\033[95;1m", "\033[0;22m"},
      {gradientCyan, "\033[96;1m", "\033[0;22m"},
      {gradientBlue, "\033[94;1m", "\033[0;22m"},
      {neonGreen, "\033[92;1m", "\033[0;22m"},
      {neonRed, "\033[91;1m", "\033[0;22m"},
      {neonYellow, "\033[93;1m", "\033[0;22m"},
      {neonCyan, "\033[96;1m", "\033[0;22m"},
      {neonPink, "\033[95;1m", "\033[0;22m"},
      {neonWhite, "\033[97;1m", "\033[0;22m"},
      {dimWhite, "\033[37m", "\033[0m"},
      {dimCyan, "\033[36m", "\033[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.style.start, c.start);
    EXPECT_EQ(c.style.lineEndReset, c.lineEnd);
  }
}

TEST(Style, OperationsWriteTheirPieces) {
  struct Case {
    const char* name;
    bool colour;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*act)(Console&);
    std::vector<std::string> pieces;
  };
  // print and printf write three pieces, start, text and a full reset, even when the text is
  // empty. A line feed inside printf's text therefore comes before the reset, while println writes
  // one piece with the reset before its line feed.
  const Case cases[] = {
      {"print",
       true,
       [](Console& c) { c.print(neonWhite, "hi"); },
       {"\033[97;1m", "hi", "\033[0m"}},
      {"print empty", true, [](Console& c) { c.print(dimCyan, ""); }, {"\033[36m", "", "\033[0m"}},
      {"printf reset after line feed",
       true,
       [](Console& c) { c.printf(dimWhite, "  │ %s\n", "x"); },
       {"\033[37m", "  │ x\n", "\033[0m"}},
      {"println bold",
       true,
       [](Console& c) { c.println(neonWhite, "t"); },
       {"\033[97;1mt\033[0;22m\n"}},
      {"println dim", true, [](Console& c) { c.println(dimCyan, "t"); }, {"\033[36mt\033[0m\n"}},
      {"println empty",
       true,
       [](Console& c) { c.println(neonCyan, ""); },
       {"\033[96;1m\033[0;22m\n"}},
      {"plain ignores colour",
       true,
       [](Console& c) { c.plain("\033[7A\033[J"); },
       {"\033[7A\033[J"}},
      {"print no colour", false, [](Console& c) { c.print(neonWhite, "hi"); }, {"hi"}},
      {"printf no colour", false, [](Console& c) { c.printf(neonRed, "%-6d|", 42); }, {"42    |"}},
      {"println no colour", false, [](Console& c) { c.println(neonWhite, "t"); }, {"t\n"}},
      {"plain no colour", false, [](Console& c) { c.plain("\033[H\033[2J"); }, {"\033[H\033[2J"}},
  };
  for (const Case& c : cases) {
    CapturedConsole cc(c.colour);
    c.act(cc.con);
    std::vector<std::string> got;
    for (const auto& p : cc.writer.pieces) got.push_back(p.bytes);
    // Comparing the lists checks where the writes were split, not just the joined text.
    EXPECT_EQ(got, c.pieces) << c.name;
  }
}

TEST(Style, OnlyPlainOutputBypassesTheStyledPath) {
  CapturedConsole cc(true);
  cc.con.print(neonGreen, "a");
  cc.con.println(neonGreen, "b");
  cc.con.plain("c");
  // print gives three pieces, println one and plain one. The indexes below rely on this count,
  // hence ASSERT.
  ASSERT_EQ(cc.writer.pieces.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(cc.writer.pieces[i].styled) << i;
  EXPECT_FALSE(cc.writer.pieces[4].styled);
}

TEST(Style, ColourSwitch) {
  struct Case {
    const char* noColor;
    const char* term;
    bool terminal;
    bool colour;
  };
  // Colour needs a terminal. A non-empty noColor turns it off whatever its value, even "0", while
  // an empty one counts as unset. The terminal name must be exactly "dumb" to turn it off, so
  // "dumber" keeps colour.
  const Case cases[] = {
      {nullptr, nullptr, true, true},  {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},       {"1", "xterm", true, false},
      {"0", nullptr, true, false},     {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true}, {nullptr, "xterm", false, false},
      {"", nullptr, false, false},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so unset values are replaced in the message.
    EXPECT_EQ(colourWanted(c.noColor, c.term, c.terminal), c.colour)
        << (c.noColor ? c.noColor : "(unset)") << " / " << (c.term ? c.term : "(unset)") << " / "
        << c.terminal;
  }
}

}  // namespace
}  // namespace zulproxy
