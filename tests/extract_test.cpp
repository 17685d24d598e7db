#include "scrape/extract.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace zulproxy {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs extract(std::string_view body) {
  Pairs out;
  ProxyPattern::shared().forEachPair(
      body, [&](std::string_view ip, std::string_view port) { out.emplace_back(ip, port); });
  return out;
}

TEST(Extract, FindsPairsAsThePatternDoes) {
  struct Case {
    std::string body;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"01.2.3.4:80\n1.2.3.4:80\n", {{"01.2.3.4", "80"}, {"1.2.3.4", "80"}}},
      {"999.999.999.999:99999", {{"999.999.999.999", "99999"}}},
      {"1.2.3.4:8", {}},
      {"1.2.3.4:123456", {{"1.2.3.4", "12345"}}},
      {"1234.5.6.7:80", {{"234.5.6.7", "80"}}},
      {"1.2.3.4.5:80", {{"2.3.4.5", "80"}}},
      {"1.2.3.4 8080", {}},
      {"1.2.3.4:8080:user:pass", {{"1.2.3.4", "8080"}}},
      {"1.1.1.1:80\r\n2.2.2.2:3128\r\n", {{"1.1.1.1", "80"}, {"2.2.2.2", "3128"}}},
      {"socks5://1.2.3.4:1080\nsocks4://5.6.7.8:4145\n",
       {{"1.2.3.4", "1080"}, {"5.6.7.8", "4145"}}},
      {R"([{"ip":"1.2.3.4","port":80},{"proxy":"5.6.7.8:8080"}])", {{"5.6.7.8", "8080"}}},
      {"<tr><td>10.0.0.1:3128</td><td>10.0.0.2:8080</td></tr>",
       {{"10.0.0.1", "3128"}, {"10.0.0.2", "8080"}}},
      {"1.2.3.4:80 1.2.3.4:80", {{"1.2.3.4", "80"}, {"1.2.3.4", "80"}}},
      // Matches do not overlap: the port's digits are not reused as an address
      // ("678.9.10.11:12" would match on its own).
      {"1.2.3.4:5678.9.10.11:12", {{"1.2.3.4", "5678"}}},
      {"1.2.3.4:5678.9.10.11.12:13", {{"1.2.3.4", "5678"}, {"9.10.11.12", "13"}}},
      // Many colons near an address: the first colon that completes a match wins.
      {"::1.2.3.4::1.2.3.4:99:", {{"1.2.3.4", "99"}}},
      {"1.2.3.4:", {}},
      {"a:b:c:1.2.3.4:56", {{"1.2.3.4", "56"}}},
      // Other digits than ASCII are not digits here (U+0661 ARABIC-INDIC ONE).
      {"\u0661.2.3.4:80", {}},
      {std::string("1.2.3.4:80\0"
                   "5.6.7.8:90",
                   21),
       {{"1.2.3.4", "80"}, {"5.6.7.8", "90"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.body), c.pairs) << c.body;
}

TEST(Extract, LongBodiesWithoutLineFeedsOrPairs) {
  std::string junk(3 << 20, '7');  // digits everywhere, no colon
  EXPECT_TRUE(extract(junk).empty());
  std::string colons(3 << 20, ':');
  EXPECT_TRUE(extract(colons).empty());
  std::string dense;
  for (int i = 0; i < 100000; ++i) dense += "1.2.3." + std::to_string(i % 256) + ":80 ";
  EXPECT_EQ(extract(dense).size(), 100000u);
}

// The scan jumps from colon to colon; over bodies made of the pattern's own
// characters it must give exactly what a plain left-to-right regex search gives.
TEST(Extract, AgreesWithAPlainRegexScan) {
  const std::regex plain{std::string(kProxyPattern)};
  std::mt19937 rng(20261216);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const char* separators[] = {".", ".", ".", ":", ":", "x", "\n", "::", ".."};
  for (int round = 0; round < 20000; ++round) {
    // Runs of 1 to 6 digits between separators, so full-width addresses and
    // ports of every length come up often.
    std::string body;
    const std::size_t tokens = pick(24);
    for (std::size_t t = 0; t < tokens; ++t) {
      body.append(1 + pick(6), static_cast<char>('0' + pick(10)));
      body += separators[pick(std::size(separators))];
    }
    Pairs expected;
    for (auto it = std::sregex_iterator(body.cbegin(), body.cend(), plain);
         it != std::sregex_iterator(); ++it) {
      expected.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    ASSERT_EQ(extract(body), expected) << body;
  }
}

TEST(Collector, FirstAdmissionWins) {
  ProxyCollector collector;
  EXPECT_TRUE(collector.admit("1.2.3.4", "80", "http"));
  EXPECT_FALSE(collector.admit("1.2.3.4", "80", "socks5"));
  EXPECT_TRUE(collector.admit("01.2.3.4", "80", "socks5"));
  EXPECT_TRUE(collector.admit("1.2.3.4", "080", "socks4"));
  EXPECT_EQ(collector.take().toList(), (ProxyList{{"1.2.3.4", "80", "http", 0},
                                         {"01.2.3.4", "80", "socks5", 0},
                                         {"1.2.3.4", "080", "socks4", 0}}));
}

// Only the joined text "ip:port" decides: halves holding colons can join to
// another pair's key, and keys longer than the pattern's are kept whole.
TEST(Collector, KeysAreTheJoinedText) {
  struct Admit {
    std::string ip;
    std::string port;
    bool fresh;
  };
  const std::string longIp(40, '1');
  const std::string longerIp(100, '2');
  const std::vector<std::vector<Admit>> cases = {
      {{"1:2", "3", true}, {"1", "2:3", false}, {"1:2:3", "", true}, {"1:2", "3:", false}},
      {{"1.2.3.4", "80", true}, {"1.2.3.4:8", "0", true}, {"1.2.3.4", "8:0", false}},
      {{"", "", true}, {"", "", false}, {":", "", true}, {"", ":", false}},
      {{longIp, "80", true},
       {longIp, "80", false},
       {longIp, "81", true},
       {longIp + ":80", "", true}},
      {{longerIp, "8080", true}, {longerIp + ":8080", "", true}, {longerIp, "8080", false}},
  };
  for (const auto& admits : cases) {
    ProxyCollector collector;
    ProxyList expected;
    for (const Admit& a : admits) {
      EXPECT_EQ(collector.admit(a.ip, a.port, "http"), a.fresh) << a.ip << " " << a.port;
      if (a.fresh) expected.push_back({a.ip, a.port, "http", 0});
    }
    EXPECT_EQ(collector.size(), expected.size());
    EXPECT_EQ(collector.take().toList(), expected);
  }
}

// Enough keys to grow the key set many times, each new one followed by a
// repeat of an older one: only first occurrences stay, in order, with their
// own labels; after take the collector starts over.
TEST(Collector, ManyKeysKeepFirstOccurrencesInOrder) {
  const std::string_view labels[] = {"http", "socks4", "socks5"};
  auto ip = [](int i) {
    return std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ".1";
  };
  ProxyCollector collector;
  ProxyList expected;
  constexpr int kKeys = 200000;
  for (int i = 0; i < kKeys; ++i) {
    const std::string_view label = labels[i % 3];
    ASSERT_TRUE(collector.admit(ip(i), "8080", label)) << i;
    ASSERT_FALSE(collector.admit(ip(i / 2), "8080", labels[(i + 1) % 3])) << i;
    expected.push_back({ip(i), "8080", std::string(label), 0});
  }
  EXPECT_EQ(collector.size(), std::size_t{kKeys});
  EXPECT_EQ(collector.take().toList(), expected);
  EXPECT_EQ(collector.size(), 0u);
  EXPECT_TRUE(collector.admit(ip(0), "8080", "socks5"));
  EXPECT_EQ(collector.take().toList(), (ProxyList{{ip(0), "8080", "socks5", 0}}));
}

}  // namespace
}  // namespace zulproxy
