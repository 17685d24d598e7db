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

struct PatternCase {
  std::string body;
  Pairs pairs;
};

// Bodies and what the pattern finds in them, whole or in pieces.
const std::vector<PatternCase>& patternCases() {
  static const std::vector<PatternCase> cases = {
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
  return cases;
}

TEST(Extract, FindsPairsAsThePatternDoes) {
  for (const PatternCase& c : patternCases()) EXPECT_EQ(extract(c.body), c.pairs) << c.body;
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

// `body` cut before each offset of `cuts` (ascending) and fed piece by piece.
Pairs extractInPieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  Pairs out;
  auto onPair = [&](std::string_view ip, std::string_view port) { out.emplace_back(ip, port); };
  ChunkedScan scan;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    scan.feed(body.substr(from, cut - from), onPair);
    from = cut;
  }
  scan.feed(body.substr(from), onPair);
  scan.finish(onPair);
  return out;
}

TEST(ChunkedScan, CutsAroundEveryPartOfAPair) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::size_t> cuts;
    Pairs pairs;
  };
  const std::string filler(40, 'x');
  const std::vector<Case> cases = {
      {"inside the address", "1.2.3.4:80", {3}, {{"1.2.3.4", "80"}}},
      {"inside an octet", "10.20.30.40:80", {1, 7}, {{"10.20.30.40", "80"}}},
      {"right before the colon", "1.2.3.4:80", {7}, {{"1.2.3.4", "80"}}},
      {"right after the colon", "1.2.3.4:80", {8}, {{"1.2.3.4", "80"}}},
      {"inside the port", "1.2.3.4:8080", {10}, {{"1.2.3.4", "8080"}}},
      {"after two port digits, more to come", "1.2.3.4:80801", {10}, {{"1.2.3.4", "80801"}}},
      {"before a sixth port digit", "1.2.3.4:123456.7.8.9:10", {13},
       {{"1.2.3.4", "12345"}, {"6.7.8.9", "10"}}},
      {"after a sixth port digit", "1.2.3.4:123456.7.8.9:10", {14},
       {{"1.2.3.4", "12345"}, {"6.7.8.9", "10"}}},
      {"a port of one digit at the end of a piece", "1.2.3.4:8", {8}, {}},
      {"an address longer than the pattern's", "1234.5.6.7:80", {1, 2}, {{"234.5.6.7", "80"}}},
      {"a fifth group: the match starts later", "1.2.3.4.5:80", {2}, {{"2.3.4.5", "80"}}},
      {"every byte its own piece", "9.9.9.9:99 1.1.1.1:8080",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
       {{"9.9.9.9", "99"}, {"1.1.1.1", "8080"}}},
      {"empty pieces", "1.2.3.4:80", {0, 0, 5, 5, 10}, {{"1.2.3.4", "80"}}},
      {"a widest pair across a long piece", filler + "999.999.999.999:99999" + filler,
       {filler.size() + 14}, {{"999.999.999.999", "99999"}}},
      {"colons in a row before the piece ends", "::::::::1.2.3.4:5", {4, 10}, {}},
      {"a match ending exactly at a cut", "1.2.3.4:80 5.6.7.8:90", {10},
       {{"1.2.3.4", "80"}, {"5.6.7.8", "90"}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(extract(c.body), c.pairs) << c.what;  // the whole-body scan agrees
    EXPECT_EQ(extractInPieces(c.body, c.cuts), c.pairs) << c.what;
  }
}

// Every body of the pattern's table, cut once at every offset and twice at
// every pair of offsets: always the whole-body matches.
TEST(ChunkedScan, EveryCutGivesTheWholeBodyMatches) {
  for (const PatternCase& c : patternCases()) {
    const std::size_t n = c.body.size();
    for (std::size_t i = 0; i <= n; ++i) {
      ASSERT_EQ(extractInPieces(c.body, {i}), c.pairs) << c.body << " cut at " << i;
      for (std::size_t j = i; j <= n; ++j) {
        ASSERT_EQ(extractInPieces(c.body, {i, j}), c.pairs) << c.body << " cut at " << i << ", "
                                                            << j;
      }
    }
  }
}

// A pending list admits only when told, in its order and with the label
// given then; what another source admitted first stays theirs, and a
// source dropped unadmitted adds nothing.
TEST(Collector, HeldPairsWaitForTheirSource) {
  ProxyCollector collector;
  PendingPairs a = collector.newSource();
  PendingPairs b = collector.newSource();
  PendingPairs dropped = collector.newSource();
  for (const char* ip : {"1.1.1.1", "2.2.2.2", "1.1.1.1", "3.3.3.3"}) {
    ASSERT_TRUE(collector.hold(a, ip, "80"));
  }
  for (const char* ip : {"3.3.3.3", "4.4.4.4", "2.2.2.2"}) ASSERT_TRUE(collector.hold(b, ip, "80"));
  ASSERT_TRUE(collector.hold(dropped, "5.5.5.5", "80"));
  ASSERT_TRUE(collector.hold(dropped, "1.1.1.1", "80"));
  // b meets 2.2.2.2 after a; a holds it once all the same, and it counts once.
  ASSERT_TRUE(collector.hold(a, "2.2.2.2", "80"));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(collector.size(), 0u);

  int counted = 0;
  collector.admitHeld(b, "socks5", [&] { ++counted; });
  EXPECT_EQ(counted, 3);
  EXPECT_TRUE(b.empty());
  collector.admitHeld(a, "http", [&] { ++counted; });
  EXPECT_EQ(counted, 4);  // only 1.1.1.1 is new
  // Pairs admitted already are not held again.
  PendingPairs late = collector.newSource();
  ASSERT_TRUE(collector.hold(late, "4.4.4.4", "80"));
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(collector.take().toList(), (ProxyList{{"3.3.3.3", "80", "socks5", 0},
                                                  {"4.4.4.4", "80", "socks5", 0},
                                                  {"2.2.2.2", "80", "socks5", 0},
                                                  {"1.1.1.1", "80", "http", 0}}));
}

TEST(Collector, ASourceHoldsNoMoreThanItsLimit) {
  ProxyCollector collector;
  PendingPairs source = collector.newSource();
  EXPECT_TRUE(collector.hold(source, "1.1.1.1", "80", 2));
  EXPECT_TRUE(collector.hold(source, "2.2.2.2", "80", 2));
  EXPECT_TRUE(collector.hold(source, "1.1.1.1", "80", 2));  // a repeat needs no room
  // Nor one another source met in between.
  PendingPairs other = collector.newSource();
  EXPECT_TRUE(collector.hold(other, "2.2.2.2", "80", 2));
  EXPECT_TRUE(collector.hold(source, "2.2.2.2", "80", 2));
  EXPECT_FALSE(collector.hold(source, "3.3.3.3", "80", 2));
  EXPECT_EQ(source.size(), 2u);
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

// Keys in the usual form are kept as numbers and written back as text: the
// text that comes back must be the text that went in, and a key one step
// outside the form (a leading zero, a number past its range, a short port)
// is a key of its own, never the same as the usual one it resembles.
TEST(Collector, KeysComeBackAsTheyWereFound) {
  struct Admit {
    std::string ip;
    std::string port;
    bool fresh;
  };
  const std::vector<std::vector<Admit>> cases = {
      {{"0.0.0.0", "10", true}, {"255.255.255.255", "65535", true}, {"0.0.0.0", "10", false}},
      {{"1.2.3.4", "80", true},
       {"1.2.3.04", "80", true},
       {"1.2.3.4", "080", true},
       {"1.2.3.4", "8", true},
       {"1.2.3.4", "8", false},
       {"1.2.3.4", "80", false}},
      {{"256.1.1.1", "80", true},
       {"1.1.1.1", "65536", true},
       {"999.999.999.999", "99999", true},
       {"1.1.1.1", "65536", false},
       {"1.2.3", "80", true},
       {"1.2.3.4.5", "80", true}},
      {{"100.20.3.0", "3128", true}, {"100.20.3.00", "3128", true}, {"100.20.3.0", "3128", false}},
  };
  for (const auto& admits : cases) {
    ProxyCollector collector;
    ProxyList expected;
    for (const Admit& a : admits) {
      EXPECT_EQ(collector.admit(a.ip, a.port, "http"), a.fresh) << a.ip << ":" << a.port;
      if (a.fresh) expected.push_back({a.ip, a.port, "http", 0});
    }
    EXPECT_EQ(collector.take().toList(), expected);
  }
}

// Held pairs are packed at the width the key count needs when each is held,
// so one source's list crosses widths (and blocks) as keys are added: it
// must admit what it held, in its order, whatever the widths were. Another
// source adds keys between the held ones, so places grow faster than the
// held list.
TEST(Collector, HeldListsCrossWidthsAndBlocks) {
  auto ip = [](int i) {
    return std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ".7";
  };
  struct Case {
    int held;        // pairs the kept source holds
    int otherEvery;  // after every this many, the other source adds one key
  };
  const Case cases[] = {{1, 1}, {3, 1}, {70, 1}, {5000, 3}, {70000, 1}, {140000, 7}};
  for (const Case& c : cases) {
    ProxyCollector collector;
    PendingPairs kept = collector.newSource();
    PendingPairs other = collector.newSource();
    ProxyList expected;
    int next = 0;
    for (int i = 0; i < c.held; ++i) {
      if (i % c.otherEvery == 0) {
        ASSERT_TRUE(collector.hold(other, ip(next++), "81"));
      }
      const std::string key = ip(next++);
      ASSERT_TRUE(collector.hold(kept, key, "80"));
      expected.push_back({key, "80", "socks4", 0});
      // A repeat now and then, held once.
      if (i % 5 == 0) {
        ASSERT_TRUE(collector.hold(kept, key, "80"));
      }
    }
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.held));
    std::size_t counted = 0;
    collector.admitHeld(kept, "socks4", [&] { ++counted; });
    EXPECT_EQ(counted, expected.size()) << c.held;
    EXPECT_TRUE(kept.empty());
    other.clear();
    EXPECT_EQ(collector.take().toList(), expected) << c.held;
  }
}

// Holding in batches gives what holding one by one gives, with repeats
// inside a batch, keys new to the collector within it, other sources'
// keys, and the limit reached in the middle of a batch.
TEST(Collector, BatchesHoldAsOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pairs;  // (source, key)
    std::size_t limit;
  };
  std::vector<std::pair<int, int>> many;
  for (int i = 0; i < 3000; ++i) many.emplace_back(i % 3, (i * 7919) % 1000);
  const std::vector<Case> cases = {
      {"repeats in one batch", {{0, 1}, {0, 1}, {0, 2}, {0, 1}, {0, 2}}, 100},
      {"sources interleaved", {{0, 1}, {1, 1}, {0, 1}, {1, 2}, {0, 2}, {0, 3}}, 100},
      {"many keys, growing the key set", many, 100000},
      {"the limit inside a batch", {{0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 4}}, 2},
  };
  auto ip = [](int key) { return "10.0." + std::to_string(key / 256) + "." + std::to_string(key % 256); };
  for (const Case& c : cases) {
    ProxyCollector single;
    ProxyCollector batched;
    std::vector<PendingPairs> one;
    std::vector<PendingPairs> all;
    for (int s = 0; s < 3; ++s) {
      one.push_back(single.newSource());
      all.push_back(batched.newSource());
    }
    std::vector<bool> heldOne(3, true);
    std::vector<bool> heldAll(3, true);
    for (const auto& [source, key] : c.pairs) {
      const auto s = static_cast<std::size_t>(source);
      if (heldOne[s]) heldOne[s] = single.hold(one[s], ip(key), "80", c.limit);
    }
    // A run of one source's pairs in batches of up to kCapacity, as a scan
    // of a piece gives them.
    PairBatch batch;
    std::size_t batchSource = 0;
    const auto flush = [&] {
      if (heldAll[batchSource] && batch.size() > 0) {
        heldAll[batchSource] = batched.holdAll(all[batchSource], batch, c.limit);
      }
      batch.clear();
    };
    for (const auto& [source, key] : c.pairs) {
      const auto s = static_cast<std::size_t>(source);
      if (s != batchSource || batch.full()) flush();
      batchSource = s;
      batch.add(ip(key), "80");
    }
    flush();
    EXPECT_EQ(heldAll, heldOne) << c.name;
    for (std::size_t s : {2u, 0u, 1u}) {
      EXPECT_EQ(all[s].size(), one[s].size()) << c.name;
      if (!heldOne[s]) continue;
      single.admitHeld(one[s], "http", [] {});
      batched.admitHeld(all[s], "http", [] {});
    }
    EXPECT_EQ(batched.take().toList(), single.take().toList()) << c.name;
  }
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
  const std::string hugeIp(70000, '3');
  const std::vector<std::vector<Admit>> cases = {
      {{"1:2", "3", true}, {"1", "2:3", false}, {"1:2:3", "", true}, {"1:2", "3:", false}},
      {{"1.2.3.4", "80", true}, {"1.2.3.4:8", "0", true}, {"1.2.3.4", "8:0", false}},
      {{"", "", true}, {"", "", false}, {":", "", true}, {"", ":", false}},
      {{longIp, "80", true},
       {longIp, "80", false},
       {longIp, "81", true},
       {longIp + ":80", "", true}},
      {{longerIp, "8080", true}, {longerIp + ":8080", "", true}, {longerIp, "8080", false}},
      // Longer than one block of the arena: a block of its own.
      {{"1.1.1.1", "80", true}, {hugeIp, "80", true}, {"2.2.2.2", "80", true}, {hugeIp, "80", false}},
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
