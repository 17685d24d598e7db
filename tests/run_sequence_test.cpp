/*
 * Runs runSequence with scripted input and fake stages, then compares the stage calls, the screen
 * text and the exit status. Recorder supplies the stages: each one logs its arguments, prints a
 * marker such as <scrape> and returns or takes values the test has prepared. literalPrefix,
 * literalBox and kExitPrompt build the expected screen around those markers, so the markers show
 * where each stage ran between the run's own lines. Every console here has colour off, so the
 * expected text holds no colour sequences.
 */
#include "run/run_sequence.hpp"

#include <gtest/gtest.h>

#include "capture_writer.hpp"
#include "console/banner.hpp"
#include "state/run_state.hpp"
#include "text_input.hpp"

namespace zulproxy {
namespace {

using testing::CaptureWriter;
using testing::TextInput;

// Records which stages ran, with what, and marks their place in the output.
struct Recorder {
  // One entry per stage call, its name followed by its arguments, so a single comparison covers
  // both the order and the values.
  std::vector<std::string> calls;
  // The lists and flags below are what the fake stages hand back. A test fills them in before the
  // run; left alone, both lists are empty.
  ProxyList scraped;
  ProxyList working;
  bool logged = true;
  SavedFiles saved;

  // The lambdas capture this, so the Recorder must outlive the Stages it returns. The fields are
  // read when a stage runs, not when stages() is called.
  Stages stages() {
    Stages s;
    s.scrape = [this](Console& con, std::string_view protocol) {
      calls.push_back("scrape " + std::string(protocol));
      con.plain("<scrape>");
      return scraped;
    };
    s.check = [this](Console& con, const ScrapedProxies& proxies, std::chrono::milliseconds timeout,
                     std::int64_t threads) {
      // "check 2 5000 500" means two proxies, a time-out of 5000 ms and 500 threads.
      calls.push_back("check " + std::to_string(proxies.size()) + " " +
                      std::to_string(timeout.count()) + " " + std::to_string(threads));
      con.plain("<check>");
      return CheckedProxies{working, logged};
    };
    s.save = [this](Console& con, const ProxyList& proxies, std::string_view protocol) {
      calls.push_back("save " + std::to_string(proxies.size()) + " " + std::string(protocol));
      con.plain("<save>");
      return saved;
    };
    s.finalStats = [this](Console& con, std::int64_t total, std::int64_t workingCount) {
      calls.push_back("final " + std::to_string(total) + " " + std::to_string(workingCount));
      con.plain("<final>");
    };
    return s;
  }
};

using testing::times;

// The screen a run shows up to the SCRAPING header, written out by hand with
// colour off, for the three answers' echo lines.
std::string literalPrefix(std::string_view timeoutEcho, std::string_view protocolEcho,
                          std::string_view threadsEcho) {
  // The frame is 66 columns wide inside. Spaces can use the std::string fill constructor, but the
  // line-drawing characters take several bytes in UTF-8 and need times().
  const std::string blank = "  ║" + std::string(66, ' ') + "║\n";
  const std::string section = "  " + times("─", 40) + "\n";
  // Cursor home and clear screen. These are written even with colour off, so they belong to the
  // expected text.
  std::string s = "\033[H\033[2J\n";
  s += "  ╔" + times("═", 66) + "╗\n" + blank;
  // The art is the banner's own data (its tests check its form); the frame
  // around it is written out here.
  for (std::string_view art : kBannerArt) s += "  ║" + std::string(art) + "║\n";
  s += blank + "  ║         ⚡ SCRAPER & CHECKER ⚡  |  🌐 100+ APIs  |  🔥 Premium║\n" + blank;
  s += "  ║                     by Quorvaline" + std::string(32, ' ') + "║\n";
  s += "  ║      @quorvaline - @zulproxy_dev - https://t.me/zulproxy_news    ║\n" + blank;
  s += "  ╚" + times("═", 66) + "╝\n";
  s += "\n  ◆ TIMEOUT SETTINGS\n" + section;
  // The prompt has no line feed. Scripted answers are not echoed to the writer, so the
  // confirmation follows on the same line.
  s += "  ➤ Enter timeout in milliseconds [default: 5000]: ";
  s += std::string("  ✓ ") + std::string(timeoutEcho) + "\n";
  s += "\n  ◆ PROTOCOL SELECTION\n" + section;
  s += "  [1] HTTP/HTTPS\n  [2] SOCKS4\n  [3] SOCKS5\n  [4] ALL PROTOCOLS\n\n";
  s += "  ➤ Select protocol [1-4]: ";
  s += std::string("  ✓ ") + std::string(protocolEcho) + "\n";
  s += "\n  ◆ THREAD CONFIGURATION\n" + section;
  s += "  ➤ Enter thread count [default: 500]: ";
  s += std::string("  ✓ ") + std::string(threadsEcho) + "\n";
  s += "\n  ┌─[ SCRAPING ]" + times("─", 42) + "\n";
  s += "  │ Fetching proxies from 100+ sources...\n";
  s += "  └" + times("─", 60) + "\n\n";
  return s;
}

// A box of one line, as the run prints its counts and its red notice: its
// rule is six dashes longer than the text.
std::string literalBox(std::string_view text) {
  // size() counts bytes, which match columns only while the text is ASCII. The 28 characters of
  // "No proxies found! Exiting..." give a rule of 34.
  const int inner = static_cast<int>(text.size()) + 6;
  return "  ╭" + times("─", inner) + "╮\n  │  " + std::string(text) + "  │\n  ╰" +
         times("─", inner) + "╯\n";
}

const std::string kExitPrompt =
    "\n  " + times("─", 61) + "\n  Press ENTER to exit...\n  " + times("─", 61) + "\n";

// The three lines answer time-out, protocol and threads in that order, and 2 reaches the scrape
// stage as "socks4". An empty scrape skips the check, save and final stages but still ends with
// status 0.
TEST(RunSequence, NothingScraped) {
  Recorder rec;
  CaptureWriter w;
  Console con(w, false);
  TextInput in("3000\n2\n50\n");
  LineReader reader(in);
  EXPECT_EQ(runSequence(con, reader, rec.stages()), 0) << "no file was meant to be written";

  EXPECT_EQ(rec.calls, std::vector<std::string>{"scrape socks4"});
  EXPECT_EQ(w.text(), literalPrefix("Timeout: 3000ms", "Protocol: SOCKS4", "Threads: 50") +
                          "<scrape>\n" +
                          literalBox("Scraped 0 unique proxies (duplicates removed)") + "\n" +
                          literalBox("No proxies found! Exiting...") + kExitPrompt);
}

// Empty input ends at the first prompt, so all three defaults apply: 5000 ms, all protocols, 500
// threads. An empty working list does not cut the run short: save and the final table still get
// it, as "save 0 all" and "final 2 0".
TEST(RunSequence, ScrapedNoneWorking) {
  Recorder rec;
  rec.scraped = {{"1.2.3.4", "80", "http", 0}, {"5.6.7.8", "1080", "socks5", 0}};
  CaptureWriter w;
  Console con(w, false);
  TextInput in("");
  LineReader reader(in);
  EXPECT_EQ(runSequence(con, reader, rec.stages()), 0);

  EXPECT_EQ(rec.calls, (std::vector<std::string>{"scrape all", "check 2 5000 500", "save 0 all",
                                                 "final 2 0"}));
  EXPECT_EQ(w.text(),
            literalPrefix("Timeout: 5000ms", "Protocol: ALL PROTOCOLS", "Threads: 500") +
                "<scrape>\n" + literalBox("Scraped 2 unique proxies (duplicates removed)") + "\n" +
                "\n  ┌─[ CHECKING ]" + times("─", 42) + "\n  │ Validating proxies...\n  └" +
                times("─", 60) + "\n\n<check><save><final>" + kExitPrompt);
  // Both times live outside this test. A default SteadyTime would mean the start was never taken;
  // the check may begin in the same clock tick, hence GE and not GT.
  EXPECT_NE(startTime, SteadyTime{});
  EXPECT_GE(checkStartTime, startTime);
}

// 250, 3 and 7 answer the three prompts, and the empty fourth line is left for the exit prompt.
// Three scraped proxies against one working show which list goes where: check gets 3, save gets 1,
// the final table gets both counts.
TEST(RunSequence, WorkingListReachesSaveAndFinalTable) {
  Recorder rec;
  rec.scraped = {{"1.2.3.4", "80", "http", 0},
                 {"5.6.7.8", "1080", "socks5", 0},
                 {"9.9.9.9", "3128", "http", 0}};
  rec.working = {{"5.6.7.8", "1080", "socks5", 12}};
  CaptureWriter w;
  Console con(w, false);
  TextInput in("250\n3\n7\n\n");
  LineReader reader(in);
  runSequence(con, reader, rec.stages());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"scrape socks5", "check 3 250 7", "save 1 socks5",
                                                 "final 3 1"}));
}

// The exit status says whether every file came out whole; the working
// proxies are printed, between the SAVED section and the final table, only
// when neither success.txt nor the all file holds them all.
TEST(RunSequence, ExitStatusAndTheUnsavedList) {
  struct Case {
    const char* name;
    bool logged, allFileWhole, everyFileWhole;
    int status;
    bool listed;
  };
  // Whenever the all file is not whole, the last flag is false too, since the all file is one of
  // the files it covers.
  const Case cases[] = {
      {"everything whole", true, true, true, 0, false},
      {"a per-protocol file incomplete", true, true, false, 1, false},
      {"success.txt incomplete, the all file whole", false, true, true, 1, false},
      {"the all file incomplete, success.txt whole", true, false, false, 1, false},
      {"neither whole", false, false, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.scraped = {{"1.2.3.4", "80", "http", 0}, {"5.6.7.8", "1080", "socks5", 0}};
    // The order is the reverse of the scraped list, so the listing expected below shows that the
    // working list's own order is printed.
    rec.working = {{"5.6.7.8", "1080", "socks5", 12}, {"1.2.3.4", "80", "http", 30}};
    rec.logged = c.logged;
    rec.saved = {c.allFileWhole, c.everyFileWhole};
    CaptureWriter w;
    Console con(w, false);
    TextInput in("");
    LineReader reader(in);
    EXPECT_EQ(runSequence(con, reader, rec.stages()), c.status);

    const std::string text = w.text();
    const std::size_t save = text.find("<save>"), final = text.find("<final>");
    // ASSERT and not EXPECT, because the positions feed the arithmetic below, which means nothing
    // with npos.
    ASSERT_NE(save, std::string::npos);
    ASSERT_NE(final, std::string::npos);
    // Skips the six characters of "<save>" and stops before "<final>", leaving only what the run
    // itself printed between the two stages.
    const std::string between = text.substr(save + 6, final - save - 6);
    if (c.listed) {
      EXPECT_EQ(between,
                "\n  ✗ No file holds all 2 working proxies; here they are:\n"
                "5.6.7.8:1080\n1.2.3.4:80\n");
    } else {
      EXPECT_EQ(between, "");
    }
    EXPECT_TRUE(text.ends_with(kExitPrompt)) << "the exit prompt stays";
  }
}

// A stage that cannot go on (libcurl that cannot start, say) ends the run:
// its words in one red line, the exit prompt, status 2, no later stage.
TEST(RunSequence, AStageThatCannotGoOnIsSaidAndEndsTheRun) {
  Recorder rec;
  // Only scrape is replaced. The other stages still record into rec, so a later stage that ran by
  // mistake would show up in calls.
  Stages stages = rec.stages();
  // The return type is spelled out because a lambda that only throws would deduce void, which does
  // not fit a stage that returns a list.
  stages.scrape = [&](Console& con, std::string_view protocol) -> ProxyList {
    rec.calls.push_back("scrape " + std::string(protocol));
    con.plain("<scrape>");
    throw FatalError("libcurl cannot start: Failed initialization");
  };
  CaptureWriter w;
  Console con(w, false);
  TextInput in("");
  LineReader reader(in);
  // Status 2 keeps a run that was cut short apart from 1, which means some file is incomplete.
  EXPECT_EQ(runSequence(con, reader, stages), 2);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"scrape all"});
  EXPECT_EQ(w.text(), literalPrefix("Timeout: 5000ms", "Protocol: ALL PROTOCOLS", "Threads: 500") +
                          "<scrape>\n  ✗ libcurl cannot start: Failed initialization\n" +
                          kExitPrompt);
}

}  // namespace
}  // namespace zulproxy
