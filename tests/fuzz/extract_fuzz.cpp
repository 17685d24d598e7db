// libFuzzer target for pair extraction and de-duplication. Built and run by
// tests/fuzz/run.sh (clang, -fsanitize=fuzzer,address,undefined); not part of
// the default build.
//
// Each input is checked twice: as given, and mapped byte by byte onto the
// pattern's own alphabet (digits, dots, colons, a letter, a line feed), where
// near-misses of the pattern are dense. For both it checks that
//   - `ProxyPattern::forEachPair` yields exactly the matches of a plain scan:
//     the pattern compiled again without JIT, `pcre2_match` over the whole
//     subject, each search from the end of the previous match;
//   - `ProxyCollector` admits a pair exactly when its key "ip:port" is new,
//     its size is the number of distinct keys, and `take` returns the first
//     occurrence of each key with that occurrence's label, in order;
//   - pairs held back for three sources, one by one and in batches, admit
//     the first occurrences of the admitted sources' keys, in order.
// The collector is also fed arbitrary text pairs (colons inside either half),
// for which only the joined key decides what is a duplicate.
// And the body cut into pieces at points drawn from the input itself (short
// pieces, so seams fall everywhere; or one cut anywhere): `ChunkedScan` must
// hand over exactly the whole-body matches, in order.
// Any difference aborts with a message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "scrape/extract.hpp"

namespace {

using zulproxy::ChunkedScan;
using zulproxy::ProxyCollector;
using zulproxy::ProxyInfo;
using zulproxy::ProxyList;
using zulproxy::ProxyPattern;

using Pair = std::pair<std::string_view, std::string_view>;

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "extract_fuzz: %s (body of %zu bytes)\n", what, body.size());
  std::abort();
}

pcre2_code* plainPattern() {
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(zulproxy::kProxyPattern.data()),
                                  zulproxy::kProxyPattern.size(), 0, &error, &offset, nullptr);
    if (c == nullptr) fail("the pattern does not compile", {});
    return c;
  }();
  return code;
}

std::vector<Pair> plainScan(std::string_view body) {
  pcre2_code* code = plainPattern();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) fail("no match data", body);
  std::vector<Pair> out;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(body.data());
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const int rc = pcre2_match(code, subject, body.size(), pos, 0, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 3) fail("pcre2_match failed", body);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[1] <= ov[0]) fail("empty match", body);
    out.emplace_back(body.substr(ov[2], ov[3] - ov[2]), body.substr(ov[4], ov[5] - ov[4]));
    pos = ov[1];
  }
  pcre2_match_data_free(md);
  return out;
}

std::vector<Pair> windowedScan(std::string_view body) {
  std::vector<Pair> out;
  ProxyPattern::shared().forEachPair(
      body, [&](std::string_view ip, std::string_view port) { out.emplace_back(ip, port); });
  return out;
}

void checkCollector(const std::vector<Pair>& pairs, std::string_view body) {
  static constexpr std::string_view kLabels[] = {"http", "socks4", "socks5"};
  ProxyCollector collector;
  std::unordered_set<std::string> keys;
  ProxyList expected;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [ip, port] = pairs[i];
    const std::string_view label = kLabels[i % 3];
    std::string key(ip);
    key += ':';
    key += port;
    const bool fresh = keys.insert(std::move(key)).second;
    if (collector.admit(ip, port, label) != fresh) fail("admit disagrees with the key set", body);
    if (collector.size() != keys.size()) fail("size is not the number of keys", body);
    if (fresh)
      expected.push_back(ProxyInfo{std::string(ip), std::string(port), std::string(label), 0});
  }
  if (collector.take().toList() != expected) fail("take is not the first occurrences in order", body);
  if (collector.size() != 0) fail("not empty after take", body);
  // After take the collector starts over: every key is new again.
  if (!pairs.empty() && !collector.admit(pairs[0].first, pairs[0].second, "http")) {
    fail("a key survived take", body);
  }
}

void checkChunked(const std::vector<Pair>& want, std::string_view body, std::uint64_t seed);

// The pairs dealt to three sources in runs (a run's length from the pair's
// own text), held one by one in one collector and in batches of a run in
// another; sources 1 and 0 are admitted, 2 is dropped. Both must give the
// first occurrences of the keys of source 1's pairs, then source 0's.
void checkHolding(const std::vector<Pair>& pairs, std::string_view body) {
  using zulproxy::PairBatch;
  using zulproxy::PendingPairs;
  ProxyCollector single;
  ProxyCollector batched;
  std::vector<PendingPairs> one;
  std::vector<PendingPairs> all;
  for (int s = 0; s < 3; ++s) {
    one.push_back(single.newSource());
    all.push_back(batched.newSource());
  }
  std::vector<std::vector<Pair>> dealt(3);
  PairBatch batch;
  std::size_t source = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [ip, port] = pairs[i];
    if (!ip.empty() && ip.back() % 3 == 0) {
      if (batch.size() > 0 && !batched.holdAll(all[source], batch)) fail("holdAll refused", body);
      batch.clear();
      source = (source + 1) % 3;
    }
    if (!single.hold(one[source], ip, port)) fail("hold refused", body);
    batch.add(ip, port);
    if (batch.full()) {
      if (!batched.holdAll(all[source], batch)) fail("holdAll refused", body);
      batch.clear();
    }
    dealt[source].push_back(pairs[i]);
  }
  if (batch.size() > 0 && !batched.holdAll(all[source], batch)) fail("holdAll refused", body);
  std::unordered_set<std::string> keys;
  ProxyList expected;
  for (const std::size_t s : {1u, 0u}) {
    if (one[s].size() != all[s].size()) fail("batches held a different number", body);
    single.admitHeld(one[s], "http", [] {});
    batched.admitHeld(all[s], "http", [] {});
    for (const auto& [ip, port] : dealt[s]) {
      if (keys.insert(std::string(ip) + ":" + std::string(port)).second) {
        expected.push_back(ProxyInfo{std::string(ip), std::string(port), "http", 0});
      }
    }
  }
  if (single.take().toList() != expected) fail("held pairs admitted wrongly", body);
  if (batched.take().toList() != expected) fail("batched pairs admitted wrongly", body);
}

void checkExtraction(std::string_view body) {
  const std::vector<Pair> got = windowedScan(body);
  const std::vector<Pair> want = plainScan(body);
  if (got.size() != want.size()) fail("different number of matches", body);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Same text at the same place: the views must point at the same bytes.
    if (got[i].first.data() != want[i].first.data() || got[i].first != want[i].first ||
        got[i].second.data() != want[i].second.data() || got[i].second != want[i].second) {
      fail("different match", body);
    }
  }
  checkCollector(got, body);
  checkHolding(got, body);
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 8); ++i) {
    seed = seed * 131 + static_cast<unsigned char>(body[i]);
  }
  checkChunked(want, body, seed);
  checkChunked(want, body, seed * 0x9e3779b97f4a7c15ULL + body.size());
}

// Piece lengths from a generator seeded by the body: mostly 0 to 40 bytes,
// now and then up to the whole body.
void checkChunked(const std::vector<Pair>& want, std::string_view body, std::uint64_t seed) {
  std::vector<Pair> got;
  std::vector<std::string> texts;
  auto onPair = [&](std::string_view ip, std::string_view port) {
    got.emplace_back(ip, port);
    texts.emplace_back(std::string(ip) + ":" + std::string(port));
  };
  ChunkedScan scan;
  std::uint64_t state = seed | 1;
  std::size_t from = 0;
  while (from < body.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t left = body.size() - from;
    const std::size_t n = state % 8 == 0 ? (state >> 8) % (left + 1) : (state >> 8) % 41;
    scan.feed(body.substr(from, std::min(n, left)), onPair);
    from += std::min(n, left);
  }
  scan.finish(onPair);
  if (texts.size() != want.size()) fail("chunked: different number of matches", body);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (texts[i] != std::string(want[i].first) + ":" + std::string(want[i].second)) {
      fail("chunked: different match", body);
    }
  }
}

// Lines of the body, each cut in two at its middle: pairs whose halves may
// hold colons, so "1:2" + "3" and "1" + "2:3" share the key "1:2:3".
std::vector<Pair> textPairs(std::string_view body) {
  std::vector<Pair> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    const std::size_t cut = line.size() / 2 + (line.size() % 3 == 0 ? 1 : 0);
    out.emplace_back(line.substr(0, std::min(cut, line.size())),
                     line.substr(std::min(cut, line.size())));
    start = end + 1;
  }
  return out;
}

std::string dense(std::string_view body) {
  static constexpr char kAlphabet[] = "0123456789..::x\n";
  std::string out(body.size(), '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    out[i] = kAlphabet[static_cast<unsigned char>(body[i]) & 15u];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkExtraction(raw);
  const std::string mapped = dense(raw);
  checkExtraction(mapped);
  const std::vector<Pair> texts = textPairs(mapped);
  checkCollector(texts, mapped);
  checkHolding(texts, mapped);
  return 0;
}
