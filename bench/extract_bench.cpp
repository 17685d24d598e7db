// Extraction plus de-duplication throughput, side by side with ripgrep.
//
// Build and run (Release; needs the Debian package ripgrep):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=ON
//   cmake --build build/bench --target extract_bench
//   build/bench/bench/extract_bench [--mib N] [--repeat PERCENT]   (defaults 256 and 55)
//
// It generates a body of list text (bare, CRLF and scheme-prefixed ip:port
// lines, lines with credentials, JSON and HTML rows, prose with colons and
// numbers, near-misses, and pairs that repeat an earlier one at the given
// rate, which sets how many records the collector keeps), writes it to a temporary
// file, and times, alternately and three times each:
//   ours: ProxyPattern::forEachPair over the body in memory, every pair
//         through ProxyCollector::admit, then take();
//   rg:   rg --no-config -a -o -e '(?-u)PATTERN' FILE > /dev/null, the same
//         pattern with ASCII \d (rg's -o is leftmost-first, non-overlapping,
//         like PCRE2), the file in the page cache.
// It prints the best time of each as MB/s (10^6 bytes) and the ratio, and
// checks that rg's matches, written to a file in one more run, are the same
// sequence as ours (count and a hash of every "ip:port\n"). For context it
// also times the scan alone (forEachPair, no collector) and what first use
// of fresh memory costs on this machine, since the collector's records
// (about 100 bytes each) are new memory that rg never needs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "scrape/extract.hpp"
#include "temp_dir.hpp"

namespace zulproxy::bench {
namespace {

constexpr int kRounds = 3;
constexpr auto kRoundBudget = std::chrono::seconds(120);   // for all rounds together
constexpr auto kProcessLimit = std::chrono::seconds(120);  // one rg run

class BodyMaker {
 public:
  BodyMaker(std::uint64_t seed, std::size_t repeatPercent)
      : rng_(seed), repeatPercent_(repeatPercent) {}

  std::string make(std::size_t size) {
    std::string body;
    body.reserve(size + 256);
    while (body.size() < size) line(body);
    body.resize(size);
    return body;
  }

 private:
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // A pair, as "a.b.c.d" and the port, new or (often) one given before.
  std::pair<std::string, std::string> pair() {
    std::uint64_t packed = 0;
    if (!given_.empty() && below(100) < repeatPercent_) {
      packed = given_[below(given_.size())];
    } else {
      const std::uint32_t ip = static_cast<std::uint32_t>(rng_());
      static constexpr std::uint16_t kCommon[] = {80, 8080, 3128, 1080, 4145, 9050, 8888, 443};
      const std::uint16_t port = below(2) == 0 ? kCommon[below(std::size(kCommon))]
                                               : static_cast<std::uint16_t>(10 + below(65536 - 10));
      packed = (std::uint64_t{ip} << 16) | port;
      given_.push_back(packed);
    }
    const auto ip = static_cast<std::uint32_t>(packed >> 16);
    std::string address = std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 255) + '.' +
                          std::to_string((ip >> 8) & 255) + '.' + std::to_string(ip & 255);
    return {address, std::to_string(packed & 0xffff)};
  }

  void line(std::string& out) {
    const std::size_t kind = below(100);
    if (kind < 50) {
      auto [ip, port] = pair();
      static constexpr std::string_view kPrefix[] = {"",          "",        "",
                                                     "socks5://", "http://", "socks4://"};
      out += kPrefix[below(std::size(kPrefix))];
      out += ip;
      out += ':';
      out += port;
      if (below(20) == 0) out += ":user:pass";
      out += below(4) == 0 ? "\r\n" : "\n";
    } else if (kind < 60) {
      auto [ip, port] = pair();
      out += R"({"ip":")" + ip + R"(","port":)" + port + R"(,"proxy":")" + ip + ':' + port +
             R"(","country":"DE","anonymity":"elite","last_checked":"12:34:56"},)" + '\n';
    } else if (kind < 70) {
      auto [ip, port] = pair();
      out += "<tr><td>" + ip + ':' + port +
             "</td><td>HTTPS</td><td>2024-03-07 09:05:03</td><td>"
             "<a href=\"https://example.org/p?id=" +
             port + "\">info</a></td></tr>\n";
    } else if (kind < 85) {
      static constexpr std::string_view kWords[] = {"proxy",  "list",   "updated",
                                                    "every",  "10",     "minutes",
                                                    "note:",  "see",    "https://example.org/a:b",
                                                    "v1.2.3", "total:", "2024-03-07T09:05:03Z",
                                                    "uptime", "99.5%",  "ping:",
                                                    "120ms"};
      const std::size_t n = 3 + below(10);
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ' ';
        out += kWords[below(std::size(kWords))];
      }
      out += '\n';
    } else {
      // Near-misses: a blank for the colon, a one-digit port, three parts.
      auto [ip, port] = pair();
      switch (below(3)) {
        case 0:
          out += ip + ' ' + port + '\n';
          break;
        case 1:
          out += ip + ':' + port.substr(0, 1) + '\n';
          break;
        default:
          out += ip.substr(0, ip.rfind('.')) + ':' + port + '\n';
          break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::size_t repeatPercent_;
  std::vector<std::uint64_t> given_;
};

// FNV-1a over the match sequence as rg prints it: "ip:port\n" per match.
struct MatchDigest {
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t lines = 0;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      if (c == '\n') ++lines;
    }
  }
};

struct OurRun {
  double seconds = 0;
  std::size_t matches = 0;
  std::size_t unique = 0;
};

OurRun runOurs(std::string_view body) {
  const ProxyPattern& pattern = ProxyPattern::shared();
  const auto start = Clock::now();
  ProxyCollector collector;
  std::size_t matches = 0;
  pattern.forEachPair(body, [&](std::string_view ip, std::string_view port) {
    ++matches;
    collector.admit(ip, port, "http");
  });
  const ScrapedProxies list = collector.take();
  const auto end = Clock::now();
  return {seconds(end - start), matches, list.size()};
}

double scanOnly(std::string_view body, std::size_t& matches) {
  const auto start = Clock::now();
  std::size_t n = 0;
  ProxyPattern::shared().forEachPair(body, [&](std::string_view, std::string_view) { ++n; });
  matches = n;
  return seconds(Clock::now() - start);
}

// Seconds per 4 KiB page to touch memory the process never used before.
double freshPageCost() {
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  const auto start = Clock::now();
  std::vector<char> memory(kBytes);  // value-initialised: every page written once
  const double took = seconds(Clock::now() - start);
  volatile char sink = memory[kBytes / 2];
  (void)sink;
  return took / static_cast<double>(kBytes / 4096);
}

MatchDigest digestOurs(std::string_view body) {
  MatchDigest d;
  ProxyPattern::shared().forEachPair(body, [&](std::string_view ip, std::string_view port) {
    d.add(ip);
    d.add(":");
    d.add(port);
    d.add("\n");
  });
  return d;
}

int run(std::size_t mib, std::size_t repeatPercent) {
  if (!onPath("rg")) {
    std::fprintf(stderr, "extract_bench: needs ripgrep (apt-get install ripgrep)\n");
    return 2;
  }
  const std::size_t size = mib << 20;
  std::printf("generating %zu MiB of list text, %zu%% of pairs repeating earlier ones...\n", mib,
              repeatPercent);
  const std::string body = BodyMaker(20261216, repeatPercent).make(size);

  const testing::TempDir dir;
  const std::string file = (dir.path() / "body.txt").string();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) {
      std::fprintf(stderr, "extract_bench: cannot write %s\n", file.c_str());
      return 2;
    }
  }
  const std::vector<std::string> rg = {
      "rg", "--no-config", "-a", "-o", "-e", "(?-u)" + std::string(kProxyPattern), file};

  // One untimed pass each: the file into the page cache, and the sanity check.
  ChildSetup toFile;
  toFile.out = dir.path() / "rg.txt";
  toFile.errors = ErrorsTo::kInherit;
  const std::optional<ChildEnd> rgEnd = runChild(rg, toFile, kProcessLimit);
  MatchDigest theirs;
  theirs.add(dir.read("rg.txt"));
  std::filesystem::remove(toFile.out);
  const MatchDigest ours = digestOurs(body);

  double bestOurs = 1e300;
  double bestScan = 1e300;
  double bestRg = 1e300;
  OurRun last;
  const auto budgetEnd = Clock::now() + kRoundBudget;
  int rounds = 0;
  for (; rounds < kRounds && Clock::now() < budgetEnd; ++rounds) {
    last = runOurs(body);
    bestOurs = std::min(bestOurs, last.seconds);
    std::size_t scanned = 0;
    bestScan = std::min(bestScan, scanOnly(body, scanned));
    const auto start = Clock::now();
    ChildSetup outToNull;
    outToNull.errors = ErrorsTo::kInherit;
    const std::optional<ChildEnd> ended = runChild(rg, outToNull, kProcessLimit);
    const auto end = Clock::now();
    if (!ended || !ended->exited(0)) {
      std::fprintf(stderr, "extract_bench: rg failed (status %d)\n", ended ? ended->status : -1);
      return 2;
    }
    bestRg = std::min(bestRg, seconds(end - start));
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("body: %zu bytes, %zu matches, %zu unique pairs\n", size, last.matches, last.unique);
  std::printf("best of %d rounds, run alternately:\n", rounds);
  std::printf("  zulproxy extract+dedup  %8.3f s  %8.1f MB/s\n", bestOurs, mb / bestOurs);
  std::printf("  rg -o                   %8.3f s  %8.1f MB/s\n", bestRg, mb / bestRg);
  std::printf("  ratio zulproxy / rg     %8.2f x   (above 1: zulproxy is faster)\n",
              bestRg / bestOurs);
  std::printf("  scan alone, no dedup    %8.3f s  %8.1f MB/s  (%.2f x rg)\n", bestScan,
              mb / bestScan, bestRg / bestScan);
  const double page = freshPageCost();
  const double recordBytes = static_cast<double>(last.unique * sizeof(ProxyInfo));
  std::printf("fresh memory here: %.2f us per 4 KiB page; the %zu records' %.0f MB: %.3f s\n",
              page * 1e6, last.unique, recordBytes / 1e6, page * recordBytes / 4096);
  const bool same =
      rgEnd && rgEnd->exited(0) && theirs.lines == ours.lines && theirs.hash == ours.hash;
  std::printf("matches: zulproxy %llu, rg %llu, same sequence: %s\n",
              static_cast<unsigned long long>(ours.lines),
              static_cast<unsigned long long>(theirs.lines), same ? "yes" : "NO");
  return same ? 0 : 1;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  std::int64_t mib = 256;
  std::int64_t repeat = 55;
  const zulproxy::bench::Flag flags[] = {{"--mib", &mib, 1, 4096}, {"--repeat", &repeat, 0, 99}};
  if (!zulproxy::bench::parseFlags(argc, argv, flags)) return 2;
  return zulproxy::bench::run(static_cast<std::size_t>(mib), static_cast<std::size_t>(repeat));
}
