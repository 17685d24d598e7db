// The scraping stage against a local HTTPS list server (tests/net/list_server.py)
// whose certificate comes from a throw-away authority made here with the
// openssl command. Runs in the sandbox, where lists.test is 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture_writer.hpp"
#include "net/list_server.hpp"
#include "scrape/fetch_all.hpp"
#include "scrape/scrape.hpp"
#include "state/run_state.hpp"
#include "test_time.hpp"

namespace zulproxy {
namespace {

using testing::CapturedConsole;
using testing::ListServer;
using Clock = std::chrono::steady_clock;

class ScrapeNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ListServer();
    ASSERT_EQ(server_->error(), "");
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  /// Writes a list file the server can serve.
  static void writeList(const std::string& name, const std::string& body) {
    server_->writeFile(name, body);
  }

  static std::string url(const std::string& path, int port = 0) {
    return "https://lists.test:" + std::to_string(port == 0 ? server_->trustedPort() : port) + path;
  }

  struct Outcome {
    ProxyList proxies;
    std::string output;
    std::int64_t counted = 0;  ///< how far totalScraped moved
    Clock::duration took{};
  };

  static Outcome scrape(const std::vector<std::string>& urls, std::string_view code = "all",
                        std::chrono::milliseconds limit = testing::kAmpleTimeout) {
    CapturedConsole captured(true);
    ScrapeSettings settings;
    settings.sources = urls;
    settings.caFile = server_->caFile().string();
    settings.timeLimit = limit;
    Outcome outcome;
    const std::int64_t before = totalScraped.load();
    const auto start = Clock::now();
    outcome.proxies = scrapeProxiesWith(captured.con, code, settings).toList();
    outcome.took = Clock::now() - start;
    outcome.counted = totalScraped.load() - before;
    outcome.output = captured.writer.text();
    return outcome;
  }

  static std::set<std::string> keys(const ProxyList& proxies) {
    std::set<std::string> out;
    for (const ProxyInfo& p : proxies) out.insert(p.IP + ":" + p.Port);
    return out;
  }

  static ListServer* server_;
};

ListServer* ScrapeNet::server_ = nullptr;

TEST_F(ScrapeNet, SeveralSourcesAtOnceKeepOneRecordPerPair) {
  writeList("a-http.txt", "1.0.0.1:80\n1.0.0.2:8080\n9.9.9.9:99\n1.0.0.1:80\n");
  writeList("b-socks5.txt", "<html><body>Not found, but try 2.0.0.1:1080 or 9.9.9.9:99</body>");
  writeList("c-socks4.txt", "3.0.0.1:4145\r\n3.0.0.2:4145\r\n");
  writeList("d.txt", R"({"data":[{"proxy":"socks5://4.0.0.1:1080"},{"ip":"4.0.0.2","port":80}]})");
  const Outcome out = scrape({url("/files/a-http.txt"), url("/status/404/b-socks5.txt"),
                              url("/gzip/c-socks4.txt"), url("/files/d.txt")});

  EXPECT_EQ(keys(out.proxies),
            (std::set<std::string>{"1.0.0.1:80", "1.0.0.2:8080", "9.9.9.9:99", "2.0.0.1:1080",
                                   "3.0.0.1:4145", "3.0.0.2:4145", "4.0.0.1:1080"}));
  EXPECT_EQ(out.proxies.size(), 7u);
  EXPECT_EQ(out.counted, 7);
  EXPECT_EQ(out.output, "");  // no progress line below 500
  const std::map<std::string, std::string> labels = {
      {"1.0.0.1:80", "http"},     {"1.0.0.2:8080", "http"},   {"2.0.0.1:1080", "socks5"},
      {"3.0.0.1:4145", "socks4"}, {"3.0.0.2:4145", "socks4"}, {"4.0.0.1:1080", "http"}};
  std::vector<std::string> order;
  for (const ProxyInfo& p : out.proxies) {
    const std::string key = p.IP + ":" + p.Port;
    EXPECT_EQ(p.Speed, 0);
    if (key == "9.9.9.9:99") {
      EXPECT_TRUE(p.Protocol == "http" || p.Protocol == "socks5") << p.Protocol;
    } else {
      EXPECT_EQ(p.Protocol, labels.at(key)) << key;
    }
    order.push_back(key);
  }
  // Records of one source keep the order of its body.
  auto at = [&](const char* key) { return std::find(order.begin(), order.end(), key); };
  EXPECT_LT(at("1.0.0.1:80"), at("1.0.0.2:8080"));
  EXPECT_LT(at("3.0.0.1:4145"), at("3.0.0.2:4145"));
}

TEST_F(ScrapeNet, SourcesThatFailAddNothing) {
  writeList("two.txt", "5.0.0.1:80\n5.0.0.2:80\n");
  writeList("empty.txt", "");
  struct Case {
    const char* what;
    std::string url;
    std::size_t found;
  };
  const std::vector<Case> cases = {
      {"a plain list", url("/files/two.txt"), 2},
      {"a body cut short", url("/short/two.txt"), 0},
      {"nine redirects", url("/redirect/9/two.txt"), 2},
      {"ten redirects", url("/redirect/10/two.txt"), 0},
      {"an untrusted certificate", url("/files/two.txt", server_->untrustedPort()), 0},
      {"a reset before any answer", url("/reset/two.txt"), 0},
      {"an empty body", url("/files/empty.txt"), 0},
      {"a host that does not resolve", "https://nowhere.invalid/two.txt", 0},
      {"a closed port", "https://lists.test:1/two.txt", 0},
      {"plain http on the TLS port",
       "http://lists.test:" + std::to_string(server_->trustedPort()) + "/x", 0},
  };
  std::vector<std::string> failing;
  for (const Case& c : cases) {
    const Outcome out = scrape({c.url});
    EXPECT_EQ(out.proxies.size(), c.found) << c.what;
    EXPECT_EQ(out.counted, static_cast<std::int64_t>(c.found)) << c.what;
    if (c.found == 0) failing.push_back(c.url);
  }
  // All of them at once: the stage still returns, with nothing.
  EXPECT_TRUE(scrape(failing).proxies.empty());
}

// The fast source has the whole limit, ample on a busy machine too; the
// slow one would take far longer than the stage may.
TEST_F(ScrapeNet, SlowSourcesEndAtTheTimeLimit) {
  writeList("slow.txt", "6.0.0.1:80\n6.0.0.2:80\n6.0.0.3:80\n6.0.0.4:80\n");
  writeList("fast.txt", "7.0.0.1:80\n");
  const auto limit = std::chrono::milliseconds(6000);
  const Outcome out =
      scrape({url("/slow/60000/slow.txt"), url("/endless"), url("/files/fast.txt")}, "all", limit);
  EXPECT_EQ(keys(out.proxies), std::set<std::string>{"7.0.0.1:80"});
  EXPECT_GE(out.took, limit - std::chrono::milliseconds(100));
  EXPECT_LT(out.took, limit + testing::kLateness);
}

// A body that decodes to more than the cap fails, like one cut short,
// plain or gzip-coded: the bytes are counted as they are decoded.
TEST_F(ScrapeNet, BodiesDecodingPastTheCapFail) {
  writeList("two-kib.txt", std::string(2048, 'x'));
  struct Case {
    std::size_t cap;
    bool delivered;
  };
  for (const Case c : {Case{2047, false}, Case{2048, true}}) {
    FetchSettings settings;
    settings.caFile = server_->caFile().string();
    settings.maxDecoded = c.cap;
    std::vector<std::size_t> got(2);
    std::vector<std::size_t> sizes;
    FetchSink sink;
    sink.onPiece = [&](std::size_t index, std::string_view piece) {
      got[index] += piece.size();
      return true;
    };
    sink.onEnd = [&](std::size_t index, bool whole) {
      if (whole) sizes.push_back(got[index]);
    };
    fetchAll({url("/files/two-kib.txt"), url("/gzip/two-kib.txt")}, settings, sink);
    const std::vector<std::size_t> expected =
        c.delivered ? std::vector<std::size_t>{2048, 2048} : std::vector<std::size_t>{};
    EXPECT_EQ(sizes, expected) << c.cap;
  }
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 where unread.
long statusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Hostile sources beside honest ones: a gzip bomb decoding to 1.5 GiB (past
// the 1 GiB a source may decode to), a body without end (until the time
// limit) and one cut short after its pairs arrived. None of them adds a
// pair, the honest sources add all of theirs, and the process's peak grows
// by far less than any one hostile body held whole would take. The bomb has
// a stage of its own: how long it takes to decode is the processor's speed,
// not a time limit, and the honest sources beside it get ample time.
TEST_F(ScrapeNet, HostileBodiesCostBoundedMemoryAndAddNothing) {
  std::string honest;
  std::string cut;
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string key =
        "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:80";
    honest += key + "\n";
    expected.insert(key);
    cut += "12." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:80\n";
  }
  writeList("honest.txt", honest);
  writeList("cut.txt", cut);
  const std::vector<std::string> honestUrls{url("/files/honest.txt"), url("/gzip/honest.txt")};
  struct Case {
    const char* what;
    std::vector<std::string> hostile;
    std::chrono::milliseconds limit;
    bool endsAtLimit;  // whether the stage's end is bounded by the limit
  };
  // The endless body ends at the limit; 8 s is ample for the honest lists.
  const auto endlessLimit = std::chrono::milliseconds(8000);
  const Case cases[] = {
      {"a gzip bomb", {url("/bomb/1536")}, testing::kAmpleTimeout, false},
      {"a body without end and one cut short", {url("/endless"), url("/short/cut.txt")},
       endlessLimit, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> urls = c.hostile;
    urls.insert(urls.end(), honestUrls.begin(), honestUrls.end());
    // The peak from here on: the high-water mark started afresh.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "no /proc/self/clear_refs";
    const long before = statusKib("VmRSS");
    ASSERT_GT(before, 0);
    const Outcome out = scrape(urls, "all", c.limit);
    const long grown = statusKib("VmHWM") - before;
    EXPECT_EQ(keys(out.proxies), expected) << c.what;
    EXPECT_EQ(out.proxies.size(), expected.size()) << c.what;
    EXPECT_LT(grown, 64L << 10) << c.what << ": peak grew by " << grown << " KiB";
    if (c.endsAtLimit) {
      EXPECT_LT(out.took, c.limit + testing::kLateness) << c.what;
    }
  }
}

// Past the 64 MiB bodies were once cut at: a list whose pairs stand at its
// start and past its 66th MiB is admitted whole.
TEST_F(ScrapeNet, AListPastSixtyFourMibIsAdmittedWhole) {
  std::string body;
  std::set<std::string> expected;
  auto addPairs = [&](int first) {
    for (int i = first; i < first + 2000; ++i) {
      const std::string key = "13." + std::to_string(i / 65536) + "." +
                              std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) +
                              ":3128";
      body += key + "\n";
      expected.insert(key);
    }
  };
  addPairs(0);
  const std::string filler = "# a free list, updated daily, no pair on this line at all\n";
  while (body.size() < (std::size_t{66} << 20)) body += filler;
  addPairs(100000);
  writeList("big.txt", body);
  const Outcome out = scrape({url("/files/big.txt")}, "all", std::chrono::seconds(120));
  EXPECT_EQ(out.proxies.size(), expected.size());
  EXPECT_EQ(keys(out.proxies), expected);
}

TEST_F(ScrapeNet, ProtocolCodeChoosesSourcesByTheirUrl) {
  writeList("list-http.txt", "8.0.0.1:80\n");
  writeList("list-socks4.txt", "8.0.0.2:4145\n");
  writeList("list-SOCKS5.txt", "8.0.0.3:1080\n");
  const std::vector<std::string> urls = {url("/files/list-http.txt"), url("/files/list-socks4.txt"),
                                         url("/files/list-SOCKS5.txt")};
  const std::map<std::string, std::set<std::string>> expected = {
      {"all", {"8.0.0.1:80 http", "8.0.0.2:4145 socks4", "8.0.0.3:1080 socks5"}},
      {"http", {"8.0.0.1:80 http", "8.0.0.2:4145 socks4", "8.0.0.3:1080 socks5"}},
      {"socks4", {"8.0.0.2:4145 socks4"}},
      {"socks5", {"8.0.0.3:1080 socks5"}},
  };
  for (const auto& [code, records] : expected) {
    std::set<std::string> got;
    for (const ProxyInfo& p : scrape(urls, code).proxies) {
      got.insert(p.IP + ":" + p.Port + " " + p.Protocol);
    }
    EXPECT_EQ(got, records) << code;
  }
}

TEST_F(ScrapeNet, ProxySettingsOfTheEnvironmentAreIgnored) {
  writeList("direct.txt", "9.0.0.1:80\n");
  // A proxy that is not there: any download sent through it would fail.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  const Outcome out = scrape({url("/files/direct.txt")});
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(keys(out.proxies), std::set<std::string>{"9.0.0.1:80"});
}

TEST_F(ScrapeNet, ProgressLineAtEvery500thAdmission) {
  std::string body;
  for (int i = 0; i < 1499; ++i) {
    body += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":3128\n";
    if (i % 7 == 0) body += "10.1.0.0:3128\n";  // duplicates count once
  }
  writeList("many.txt", body);
  const Outcome out = scrape({url("/files/many.txt")});
  EXPECT_EQ(out.proxies.size(), 1499u);
  auto progress = [](const char* count) {
    return "\033[2K\r" + testing::printed(neonCyan, "  ⟳ Scraped: ") +
           testing::printed(neonWhite, std::string(count) + " unique proxies");
  };
  EXPECT_EQ(out.output, progress("500") + progress("1000"));
}

}  // namespace
}  // namespace zulproxy
