/*
 * Tests the console dialogues from the bytes of an answer to the text printed back. The first
 * tests give single answers to the parsing functions; the next splits chunks of input into lines;
 * the last run whole dialogues through a ChunkInput, a LineReader and a captured console. One
 * LineReader must serve all dialogues on the same input, since it holds what it has read past the
 * current line. Bad or missing answers give the default and are not asked for again.
 */
#include "console/prompts.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "capture_writer.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;
using testing::CapturedConsole;
using testing::printed;
using testing::printedLine;
using testing::times;

// Hands out one chunk per read, as a pipe or a console would, then end of input.
class ChunkInput final : public InputSource {
 public:
  explicit ChunkInput(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Gives at most one chunk, even if the buffer has room for more, so a test decides where reads
  // are split. A chunk larger than the buffer is handed out over several calls.
  std::size_t read(char* buffer, std::size_t size) override {
    ++reads;
    // 0 means end of input, and it is given again on every later call. An empty chunk would also
    // return 0 and look like the end, so the tests use none.
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    const std::size_t n = std::min(size, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  // Counts the reads that meet the end of input too, which lets a test see whether a dialogue asks
  // again.
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

TEST(Prompts, TimeoutAnswers) {
  struct Case {
    const char* answer;
    std::int64_t timeout;
  };
  // The least time-out accepted is 100, and the value is judged rather than its digits: 0100 gives
  // 100, but 01 is 1 and falls back to 5000. Too large a number gives the default as well and
  // isn't cut to the maximum. Only ASCII digits count, though Unicode white space is trimmed. The
  // last answer is split in two literals because a hex escape would otherwise swallow the digits
  // of 200.
  const Case cases[] = {
      {"", 5000},
      {"\n", 5000},
      {"100\n", 100},
      {"99\n", 5000},
      {"0\n", 5000},
      {"-5\n", 5000},
      {"+250\n", 250},
      {"0100\n", 100},
      {"01\n", 5000},
      {"1e3\n", 5000},
      {"0x64\n", 5000},
      {"1 000\n", 5000},
      {"1_000\n", 5000},
      {"3000\r\n", 3000},
      {"  3000  \n", 3000},
      {"+\n", 5000},
      {"-\n", 5000},
      {"+-300\n", 5000},
      {"300.0\n", 5000},
      {"\xEF\xBC\x93\xEF\xBC\x90\xEF\xBC\x90\n", 5000},  // full-width 300
      {"9223372036854775807\n", 9223372036854775807},
      {"9223372036854775808\n", 5000},
      {"-9223372036854775808\n", 5000},
      {"\xC2\xA0"
       "200\xE3\x80\x80\n",
       200},  // no-break space and ideographic space
  };
  for (const Case& c : cases) EXPECT_EQ(timeoutFromAnswer(c.answer).count(), c.timeout) << c.answer;
}

TEST(Prompts, ThreadAnswers) {
  struct Case {
    const char* answer;
    std::int64_t threads;
  };
  // The least count is 1, so 01 is accepted here although the same answer fails as a time-out.
  // There is no upper bound at this stage: the largest 64-bit value passes unchanged, and one that
  // doesn't fit gives 500.
  const Case cases[] = {
      {"1\n", 1},
      {"0\n", 500},
      {"-3\n", 500},
      {"01\n", 1},
      {" 2 \n", 2},
      {"2x\n", 500},
      {"", 500},
      {"\t7\v\f\n", 7},
      {"9223372036854775807\n", 9223372036854775807},
      {"99999999999999999999\n", 500},
  };
  for (const Case& c : cases) EXPECT_EQ(threadsFromAnswer(c.answer), c.threads) << c.answer;
}

TEST(Prompts, ProtocolAnswers) {
  struct Case {
    const char* answer;
    const char* code;
    const char* name;
  };
  // The trimmed answer is compared as text, not as a number, so 01 selects all protocols and not
  // HTTP. The code is what askForProtocol returns; the name is what it prints.
  const Case cases[] = {
      {"1\n", "http", "HTTP/HTTPS"},
      {" 1 \n", "http", "HTTP/HTTPS"},
      {"2\n", "socks4", "SOCKS4"},
      {"\t3\n", "socks5", "SOCKS5"},
      {"3", "socks5", "SOCKS5"},
      {"4\n", "all", "ALL PROTOCOLS"},
      {"\n", "all", "ALL PROTOCOLS"},
      {"", "all", "ALL PROTOCOLS"},
      {"01\n", "all", "ALL PROTOCOLS"},
      {"2x\n", "all", "ALL PROTOCOLS"},
      {"5\n", "all", "ALL PROTOCOLS"},
      {"http\n", "all", "ALL PROTOCOLS"},
      {"\xEF\xBC\x91\n", "all", "ALL PROTOCOLS"},  // full-width 1
  };
  for (const Case& c : cases) {
    const ProtocolChoice p = protocolFromAnswer(c.answer);
    EXPECT_EQ(p.code, c.code) << c.answer;
    EXPECT_EQ(p.name, c.name) << c.answer;
  }
}

TEST(Prompts, TrimKeepsInnerText) {
  // The white space here is U+0085 in front and U+2029 behind, two and three bytes in UTF-8, so
  // trimming has to go by whole characters. The blanks around the inner text go too, but the one
  // within it stays.
  EXPECT_EQ(trimAnswer("\xC2\x85 a b \xE2\x80\xA9\r\n"), "a b");
  EXPECT_EQ(trimAnswer(" \t\r\n"), "");
  // A lone continuation byte is not white space.
  EXPECT_EQ(trimAnswer("1\xA0\n"), "1\xA0");
}

TEST(LineReader, OneLinePerCall) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> lines;  // what four calls return
  };
  const std::string longLine = std::string(10000, 'x') + "\n";
  // A line keeps its line feed, so an empty string can only mean the end of input, while a bare
  // Enter gives a line feed. In the split row the first call joins 30 and 00, returns 3000 and
  // holds back the 4, which the second call completes from the next chunk. A last line without a
  // line feed is returned as it stands.
  const Case cases[] = {
      {"block of answers", {"3000\n3\n1000\n"}, {"3000\n", "3\n", "1000\n", ""}},
      {"typed one by one", {"3000\n", "3\n", "1000\n", "\n"}, {"3000\n", "3\n", "1000\n", "\n"}},
      {"last line without line feed", {"1\n2"}, {"1\n", "2", "", ""}},
      {"line split across reads", {"30", "00\n4", "\n"}, {"3000\n", "4\n", "", ""}},
      {"empty input", {}, {"", "", "", ""}},
      {"longer than a buffer", {longLine + "2\n"}, {longLine, "2\n", "", ""}},
  };
  for (const Case& c : cases) {
    ChunkInput input(c.chunks);
    LineReader reader(input);
    std::vector<std::string> got;
    // Four calls go past the end in most rows, which checks that reading on there keeps giving
    // empty strings.
    for (int i = 0; i < 4; ++i) got.push_back(reader.readLine());
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(Prompts, DialoguesInOneBlock) {
  // All three answers come in one read, as when a user pastes them. The first dialogue must leave
  // the other two in the reader for those that follow.
  ChunkInput input({"3000\n3\n1000\n"});
  LineReader reader(input);
  CapturedConsole cc(false);
  EXPECT_EQ(askForTimeout(cc.con, reader), 3000ms);
  EXPECT_EQ(askForProtocol(cc.con, reader), "socks5");
  EXPECT_EQ(askForThreads(cc.con, reader), 1000);
  // The answers are used up by now, so this meets the end of input and must return rather than
  // wait.
  waitForExit(cc.con, reader);
  const std::string text = cc.writer.text();
  EXPECT_NE(text.find("  ✓ Timeout: 3000ms\n\n"), std::string::npos);
  EXPECT_NE(text.find("  ✓ Protocol: SOCKS5\n\n"), std::string::npos);
  EXPECT_NE(text.find("  ✓ Threads: 1000\n"), std::string::npos);
}

TEST(Prompts, EndOfInputGivesDefaults) {
  ChunkInput input({});
  LineReader reader(input);
  CapturedConsole cc(false);
  EXPECT_EQ(askForTimeout(cc.con, reader), 5000ms);
  EXPECT_EQ(askForProtocol(cc.con, reader), "all");
  EXPECT_EQ(askForThreads(cc.con, reader), 500);
  waitForExit(cc.con, reader);
  EXPECT_EQ(input.reads, 4) << "each dialogue reads once and returns at the end of input";
  const std::string text = cc.writer.text();
  EXPECT_NE(text.find("  ✓ Protocol: ALL PROTOCOLS\n\n"), std::string::npos);
  EXPECT_NE(text.find("  ✓ Threads: 500\n"), std::string::npos);
}

TEST(Prompts, DialogueBytes) {
  struct Case {
    const char* name;
    // The dialogues return different types, or nothing, so each is wrapped in a lambda without
    // captures that fits this one pointer type.
    std::string (*ask)(Console&, LineReader&);
    std::string want;
  };
  const std::string section = printed(neonPink, "  ◆ ");
  const std::string sectionRule = printedLine(dimCyan, "  " + times("─", 40));
  const Case cases[] = {
      {"timeout",
       [](Console& c, LineReader& r) { return std::to_string(askForTimeout(c, r).count()); },
       section + printedLine(neonWhite, "TIMEOUT SETTINGS") + sectionRule +
           printed(neonYellow, "  ➤ ") + printed(dimWhite, "Enter timeout in milliseconds ") +
           printed(dimCyan, "[default: 5000]") + printed(neonYellow, ": ") +
           printed(neonGreen, "  ✓ Timeout: 250ms\n\n")},
      {"protocol", [](Console& c, LineReader& r) { return askForProtocol(c, r); },
       section + printedLine(neonWhite, "PROTOCOL SELECTION") + sectionRule +
           printed(dimWhite, "  ") + printed(neonCyan, "[1]") + printed(dimWhite, " HTTP/HTTPS\n") +
           printed(dimWhite, "  ") + printed(neonYellow, "[2]") + printed(dimWhite, " SOCKS4\n") +
           printed(dimWhite, "  ") + printed(neonPink, "[3]") + printed(dimWhite, " SOCKS5\n") +
           printed(dimWhite, "  ") + printed(neonGreen, "[4]") +
           printed(dimWhite, " ALL PROTOCOLS\n") + "\n" + printed(neonYellow, "  ➤ ") +
           printed(dimWhite, "Select protocol ") + printed(dimCyan, "[1-4]") +
           printed(neonYellow, ": ") + printed(neonGreen, "  ✓ Protocol: ALL PROTOCOLS\n\n")},
      {"threads", [](Console& c, LineReader& r) { return std::to_string(askForThreads(c, r)); },
       section + printedLine(neonWhite, "THREAD CONFIGURATION") + sectionRule +
           printed(neonYellow, "  ➤ ") + printed(dimWhite, "Enter thread count ") +
           printed(dimCyan, "[default: 500]") + printed(neonYellow, ": ") +
           printed(neonGreen, "  ✓ Threads: 250\n")},
      {"exit",
       [](Console& c, LineReader& r) {
         waitForExit(c, r);
         return std::string();
       },
       "\n" + printedLine(dimCyan, "  " + times("─", 61)) + printed(neonWhite, "  Press ") +
           printed(neonYellow, "ENTER") + printedLine(neonWhite, " to exit...") +
           printedLine(dimCyan, "  " + times("─", 61))},
  };
  for (const Case& c : cases) {
    // One answer serves all four dialogues: 250 is a valid time-out and thread count, it is none
    // of the protocol choices and so selects all, and the exit prompt takes any line.
    ChunkInput input({"+250\n"});
    LineReader reader(input);
    CapturedConsole cc(true);
    c.ask(cc.con, reader);
    // The whole output is compared, so a changed colour, space or order of writes fails here,
    // where the searches in the tests above would let it pass.
    EXPECT_EQ(cc.writer.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zulproxy
