#include "run/run_sequence.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "capture_writer.hpp"
#include "console/banner.hpp"
#include "console/blocks.hpp"
#include "console/prompts.hpp"
#include "state/run_state.hpp"
#include "text_input.hpp"

namespace zulproxy {
namespace {

using testing::CaptureWriter;
using testing::TextInput;

// Records which stages ran, with what, and marks their place in the output.
struct Recorder {
  std::vector<std::string> calls;
  ProxyList scraped;
  ProxyList working;
  bool logged = true;
  SavedFiles saved;

  Stages stages() {
    Stages s;
    s.scrape = [this](Console& con, std::string_view protocol) {
      calls.push_back("scrape " + std::string(protocol));
      con.plain("<scrape>");
      return scraped;
    };
    s.check = [this](Console& con, const ScrapedProxies& proxies, std::chrono::milliseconds timeout,
                     std::int64_t threads) {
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

// What the console shows for the given blocks, with colour off.
template <typename F>
std::string render(F&& draw) {
  CaptureWriter w;
  Console con(w, false);
  draw(con);
  return w.text();
}

std::string expectedPrefix(const std::string& answers) {
  return render([&](Console& con) {
    TextInput in(answers);
    LineReader reader(in);
    con.plain("\033[H\033[2J");
    printBanner(con);
    askForTimeout(con, reader);
    askForProtocol(con, reader);
    askForThreads(con, reader);
    printSectionHeader(con, "SCRAPING", "Fetching proxies from 100+ sources...");
  });
}

std::string exitPrompt() {
  return render([](Console& con) {
    TextInput in("");
    LineReader reader(in);
    waitForExit(con, reader);
  });
}

TEST(RunSequence, NothingScraped) {
  Recorder rec;
  CaptureWriter w;
  Console con(w, false);
  TextInput in("3000\n2\n50\n");
  LineReader reader(in);
  EXPECT_EQ(runSequence(con, reader, rec.stages()), 0) << "no file was meant to be written";

  EXPECT_EQ(rec.calls, std::vector<std::string>{"scrape socks4"});
  const std::string after = render([](Console& c) {
    c.plain("<scrape>");
    c.plain("\n");
    printBox(c, "Scraped 0 unique proxies (duplicates removed)", neonGreen);
    c.plain("\n");
    printBox(c, "No proxies found! Exiting...", neonRed);
  });
  EXPECT_EQ(w.text(), expectedPrefix("3000\n2\n50\n") + after + exitPrompt());
}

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
  const std::string after = render([](Console& c) {
    c.plain("<scrape>");
    c.plain("\n");
    printBox(c, "Scraped 2 unique proxies (duplicates removed)", neonGreen);
    c.plain("\n");
    printSectionHeader(c, "CHECKING", "Validating proxies...");
    c.plain("<check><save><final>");
  });
  EXPECT_EQ(w.text(), expectedPrefix("") + after + exitPrompt());
  EXPECT_NE(startTime, SteadyTime{});
  EXPECT_GE(checkStartTime, startTime);
}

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
    ASSERT_NE(save, std::string::npos);
    ASSERT_NE(final, std::string::npos);
    const std::string between = text.substr(save + 6, final - save - 6);
    if (c.listed) {
      EXPECT_EQ(between,
                "\n  ✗ No file holds all 2 working proxies; here they are:\n"
                "5.6.7.8:1080\n1.2.3.4:80\n");
    } else {
      EXPECT_EQ(between, "");
    }
    EXPECT_TRUE(text.ends_with(exitPrompt())) << "the exit prompt stays";
  }
}

}  // namespace
}  // namespace zulproxy
