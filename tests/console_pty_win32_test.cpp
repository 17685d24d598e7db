// The writer on a real console that starts without virtual-terminal
// processing. Standard output must be such a console: under wine, run this
// binary on a pseudo-terminal (script or tmux), where the console starts in
// mode 0x3. The checks read the console's own screen buffer back.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/live_panel.hpp"
#include "console/style.hpp"
#include "platform/console.hpp"
#include "platform/console_win32.hpp"

namespace zulproxy {
namespace {

constexpr WORD kRed = FOREGROUND_RED;
constexpr WORD kGreen = FOREGROUND_GREEN;
constexpr WORD kBlue = FOREGROUND_BLUE;
constexpr WORD kBright = FOREGROUND_INTENSITY;
// Start attributes no style sets by itself: red on blue.
constexpr WORD kStart = BACKGROUND_BLUE | FOREGROUND_RED;

class PtyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(::GetConsoleMode(out_, &startMode_), 0)
        << "standard output is no console: run this on a pseudo-terminal";
    ASSERT_EQ(startMode_ & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0U)
        << "the console already processes escape sequences; mode " << startMode_;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_NE(::GetConsoleScreenBufferInfo(out_, &info), 0);
    startAttributes_ = info.wAttributes;
  }

  void TearDown() override {
    ::SetConsoleTextAttribute(out_, startAttributes_);
    ::SetConsoleMode(out_, startMode_);
    write("\r\n");
  }

  void write(const std::string& s) {
    DWORD n = 0;
    ::WriteFile(out_, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
  }

  CONSOLE_SCREEN_BUFFER_INFO info() {
    CONSOLE_SCREEN_BUFFER_INFO i{};
    EXPECT_NE(::GetConsoleScreenBufferInfo(out_, &i), 0);
    return i;
  }
  COORD cursor() { return info().dwCursorPosition; }
  DWORD mode() {
    DWORD m = 0;
    EXPECT_NE(::GetConsoleMode(out_, &m), 0);
    return m;
  }
  std::wstring textAt(COORD at, DWORD length) {
    std::wstring text(length, L'\0');
    DWORD got = 0;
    EXPECT_NE(::ReadConsoleOutputCharacterW(out_, text.data(), length, at, &got), 0);
    text.resize(got);
    return text;
  }
  WORD attributeAt(COORD at) {
    WORD a = 0;
    DWORD got = 0;
    EXPECT_NE(::ReadConsoleOutputAttribute(out_, &a, 1, at, &got), 0);
    return a;
  }
  // A fresh line that starts at column 0, with the start mode and `attributes`.
  void freshLine(WORD attributes) {
    ::SetConsoleMode(out_, startMode_);
    write("\r\n");
    ::SetConsoleTextAttribute(out_, attributes);
  }

  HANDLE out_ = nullptr;
  DWORD startMode_ = 0;
  WORD startAttributes_ = 0;
};

TEST_F(PtyConsole, ModeGainsProcessedOutputAndVirtualTerminal) {
  for (const DWORD before : {startMode_, startMode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING}) {
    ASSERT_NE(::SetConsoleMode(out_, before), 0);
    const auto writer = platform::makeHandleWriter(out_);
    EXPECT_EQ(mode(), before | 5) << "mode before: " << before;
  }
  EXPECT_TRUE(platform::isTerminalHandle(out_));
}

// With the mode put back to no escape processing after the writer is made,
// only the translator can colour the text: the console itself would show
// the sequences' characters.
TEST_F(PtyConsole, StylesBecomeTextAttributesAndResetRestoresTheStart) {
  struct Case {
    const char* start;
    const char* reset;
    WORD foreground;
  };
  const std::vector<Case> cases = {
      {"\033[92;1m", "\033[0m", kGreen | kBright},                 // neonGreen
      {"\033[91;1m", "\033[0;22m", kRed | kBright},                // neonRed
      {"\033[93;1m", "\033[0m", kRed | kGreen | kBright},          // neonYellow
      {"\033[94;1m", "\033[0;22m", kBlue | kBright},               // gradientBlue
      {"\033[95;1m", "\033[0m", kRed | kBlue | kBright},           // neonPink
      {"\033[96;1m", "\033[0;22m", kGreen | kBlue | kBright},      // neonCyan
      {"\033[97;1m", "\033[0m", kRed | kGreen | kBlue | kBright},  // neonWhite
      {"\033[37m", "\033[0m", kRed | kGreen | kBlue},              // dimWhite
      {"\033[36m", "\033[0m", kGreen | kBlue},                     // dimCyan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start + 1));
    freshLine(kStart);
    const auto writer = platform::makeHandleWriter(out_);
    ASSERT_NE(::SetConsoleMode(out_, startMode_), 0);

    const COORD before = cursor();
    writer->styled(c.start);
    writer->styled("ab");
    EXPECT_EQ(cursor().X, before.X + 2) << "only the text moves the cursor";
    EXPECT_EQ(textAt(before, 2), L"ab");
    const WORD coloured = BACKGROUND_BLUE | c.foreground;
    EXPECT_EQ(attributeAt(before), coloured);
    EXPECT_EQ(info().wAttributes, coloured);

    writer->styled(c.reset);
    EXPECT_EQ(info().wAttributes, kStart);
    writer->styled("c");
    EXPECT_EQ(attributeAt(COORD{static_cast<SHORT>(before.X + 2), before.Y}), kStart);
  }
}

// One println piece: start sequence, text, line-end reset and line feed.
TEST_F(PtyConsole, WholeLinePieceColoursOnlyItsText) {
  freshLine(kStart);
  const auto writer = platform::makeHandleWriter(out_);
  ASSERT_NE(::SetConsoleMode(out_, startMode_), 0);
  const COORD before = cursor();
  writer->styled("\033[92;1mok\033[0;22m\n");
  EXPECT_EQ(textAt(before, 2), L"ok");
  EXPECT_EQ(attributeAt(before), BACKGROUND_BLUE | kGreen | kBright);
  EXPECT_EQ(info().wAttributes, kStart);
  EXPECT_EQ(cursor().Y, before.Y + 1);
}

// Wine's console does not carry out escape sequences itself: it keeps their
// characters in its screen buffer and hands them on to the terminal it runs
// in, which does. A Windows console carries them out.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The writer leaves the console in escape-processing mode, and the cursor
// and erase sequences of plain output, or left in a styled piece, reach it
// whole and unchanged: carrying them out is the console's business.
TEST_F(PtyConsole, CursorAndEraseSequencesAreLeftToTheConsole) {
  for (const bool styled : {false, true}) {
    SCOPED_TRACE(styled ? "styled" : "plain");
    freshLine(startAttributes_);
    const auto writer = platform::makeHandleWriter(out_);
    EXPECT_NE(mode() & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0U);
    const auto put = [&](const std::string& s) { styled ? writer->styled(s) : writer->plain(s); };

    const COORD lineStart = cursor();
    put("abc\033[2K\r");
    EXPECT_EQ(cursor().X, 0);
    if (underWine()) {
      EXPECT_EQ(textAt(lineStart, 7), L"abc\x1b[2K");
      put("\033[7A\033[J\033[H\033[2J");
      EXPECT_EQ(textAt(lineStart, 14), L"\x1b[7A\x1b[J\x1b[H\x1b[2J");
      continue;
    }
    EXPECT_EQ(textAt(lineStart, 3), L"   ") << "the line is erased";
    for (int i = 0; i < 8; ++i) put("line\n");
    const COORD below = cursor();
    put("\033[7A\033[J");
    EXPECT_EQ(cursor().Y, below.Y - 7);
    EXPECT_EQ(textAt(COORD{0, static_cast<SHORT>(below.Y - 7)}, 4), L"    ");
    EXPECT_EQ(textAt(COORD{0, static_cast<SHORT>(below.Y - 8)}, 4), L"line");
    put("\033[H");
    EXPECT_EQ(cursor().X, 0);
    EXPECT_EQ(cursor().Y, info().srWindow.Top);
  }
}

// The live panel through the writer, whether the console starts with escape
// processing or gets its colours translated: the first draw stays below the
// lines before it, a later draw goes back over the six rows of the draw
// before and no further.
TEST_F(PtyConsole, PanelDrawsReplaceOnlyTheDrawBefore) {
  for (const bool translated : {true, false}) {
    SCOPED_TRACE(translated ? "translated" : "escape processing");
    freshLine(startAttributes_);
    if (!translated) ::SetConsoleMode(out_, startMode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const auto writer = platform::makeHandleWriter(out_);
    Console con(*writer, true);
    con.println(neonGreen, "  ✓ Threads: 100");
    con.println(neonPink, "  [ CHECKING ]");
    LivePanel panel(con, 3);
    panel.draw(PanelReading{1, 1, 0, 0.2});
    panel.draw(PanelReading{3, 1, 2, 0.4});
    // Rows counted back from where the draws left the cursor, as the screen
    // may have scrolled meanwhile.
    const SHORT end = cursor().Y;
    EXPECT_EQ(cursor().X, 0);
    const auto row = [&](int y) { return textAt(COORD{0, static_cast<SHORT>(y)}, 120); };
    if (underWine()) {
      // The sequences stay in the buffer as characters, where each draw's
      // begins a row of its own: the first draw's erase right below the
      // lines, the later draw's cursor-up and erase further down.
      int first = -1;
      int later = -1;
      for (int y = end; y >= 0 && y > end - 40; --y) {
        const std::wstring r = row(y);
        if (later < 0 && r.starts_with(L"\x1b[6A\x1b[J")) later = y;
        if (r.starts_with(L"\x1b[J")) first = y;
        if (r.find(L"[ CHECKING ]") != std::wstring::npos) break;
      }
      ASSERT_GE(first, 1) << "no first draw below the lines";
      EXPECT_GT(later, first);
      EXPECT_NE(row(first - 1).find(L"[ CHECKING ]"), std::wstring::npos);
      continue;
    }
    // The later draw is where the first one was, right below the lines.
    const int top = end - kPanelRows;
    EXPECT_TRUE(row(top - 2).starts_with(L"  \u2713 Threads: 100"));
    EXPECT_TRUE(row(top - 1).starts_with(L"  [ CHECKING ]"));
    EXPECT_EQ(row(top).find_first_not_of(L' '), std::wstring::npos) << "the empty line";
    EXPECT_TRUE(row(top + 1).starts_with(L"  \u256d"));
    EXPECT_NE(row(top + 2).find(L"DEAD: 2"), std::wstring::npos) << "the later draw's counts";
    EXPECT_TRUE(row(top + 5).starts_with(L"  \u2570"));
  }
}

// The console would read bytes in its output code page; the program's texts
// are UTF-8 whatever that is.
TEST_F(PtyConsole, TextShowsTheSameInAnyCodePage) {
  const UINT codePage = ::GetConsoleOutputCP();
  ASSERT_NE(::SetConsoleOutputCP(437), 0);
  for (const bool translated : {false, true}) {
    SCOPED_TRACE(translated ? "translated" : "escape processing");
    freshLine(kStart);
    if (!translated) ::SetConsoleMode(out_, startMode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const auto writer = platform::makeHandleWriter(out_);
    const COORD before = cursor();
    writer->plain("\xe2\x94\x8c\xe2\x94\x80 ");  // "┌─ "
    writer->styled("\xe2\x9c\x93 \xc3\xa4");     // "✓ ä"
    EXPECT_EQ(textAt(before, 6), L"\u250c\u2500 \u2713 \u00e4");
    EXPECT_EQ(cursor().X, before.X + 6);
  }
  ::SetConsoleOutputCP(codePage);
}

// A typed line reaches the line reader as UTF-8, carriage return and line
// feed included; Ctrl+Z at the start of a line is the end of input.
TEST(ConsoleInput, TypedLinesArriveAsUtf8) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  ASSERT_NE(::GetConsoleMode(in, &mode), 0) << "standard input is no console";
  ASSERT_NE(::SetConsoleMode(in, mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT), 0);
  const auto type = [&](std::wstring_view keys) {
    std::vector<INPUT_RECORD> events;
    for (const wchar_t k : keys) {
      for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = k == L'\r' ? VK_RETURN : 0;
        r.Event.KeyEvent.uChar.UnicodeChar = k;
        events.push_back(r);
      }
    }
    DWORD written = 0;
    ASSERT_NE(::WriteConsoleInputW(in, events.data(), static_cast<DWORD>(events.size()), &written),
              0);
  };
  struct Case {
    std::wstring keys;
    std::string line;  // what one read hands on
  };
  const std::vector<Case> cases = {
      {L" 42\r", " 42\r\n"},
      {L"\u00e4\u00a03\r",
       "\xc3\xa4\xc2\xa0"
       "3\r\n"},                                  // a letter and a no-break space
      {L"\U0001F600\r", "\xf0\x9f\x98\x80\r\n"},  // beyond 16 bits: a surrogate pair
      {L"\x1a\r", ""},                            // Ctrl+Z: the end
  };
  for (const Case& c : cases) {
    ::FlushConsoleInputBuffer(in);
    type(c.keys);
    char buffer[4096];
    const std::size_t n = platform::stdinSource().read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), c.line);
  }
  ::SetConsoleMode(in, mode);
}

}  // namespace
}  // namespace zulproxy
