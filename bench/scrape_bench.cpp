// The scraping stage's own overhead: 108 sources of 1 MiB served over HTTPS
// on loopback, and the time from the last body's arrival to the stage's
// return.
//
// Build and run (Release; needs the Debian packages nginx-light or nginx,
// and openssl):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULPROXY_TESTS=OFF
//   cmake --build build/bench --target scrape_bench
//   build/bench/bench/scrape_bench [rounds]          (default 3, at most 10)
//
// Set-up, all in a temporary directory: a throw-away CA and a certificate for
// localhost and 127.0.0.1 (openssl CLI), 108 list files of 1 MiB (pairs from
// a pool of 200,000, so sources overlap as real ones do; file names carry
// http, socks4 or socks5 in the table's proportions), and nginx with its own
// configuration, pid, log and temporary paths, listening on 127.0.0.1 only.
// nginx is started by this program (in the foreground, "daemon off") and
// stopped by its PID.
//
// Each round calls scrapeProxiesWith("all") over the 108 URLs with the CA as
// caFile. The moment each body arrives is taken inside the stage without
// changing it: the link wraps curl_multi_info_read (-Wl,--wrap), and the
// wrapper notes the time of every CURLMSG_DONE it hands to the stage's loop,
// which is when libcurl has the whole body. The overhead is the stage's
// return minus the last of those times: the scan and de-duplication of the
// last body, the tear-down of the transfers and the making of the records.
// For context it then times ProxyCollector alone over the records of the last
// round: admitting them again and take(), which makes the returned list.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child.hpp"
#include "cli.hpp"
#include "console/style.hpp"
#include "console/writer.hpp"
#include "nginx_lists.hpp"
#include "scrape/extract.hpp"
#include "scrape/scrape.hpp"
#include "stage_io.hpp"
#include "temp_dir.hpp"

namespace {

using zulproxy::bench::Clock;

// What the wrapper saw during one stage.
struct Arrivals {
  std::size_t done = 0;
  std::size_t ok = 0;
  Clock::time_point first{};
  Clock::time_point last{};
};
Arrivals arrivals;

}  // namespace

extern "C" CURLMsg* __real_curl_multi_info_read(CURLM* multi, int* queued);

extern "C" CURLMsg* __wrap_curl_multi_info_read(CURLM* multi, int* queued) {
  CURLMsg* msg = __real_curl_multi_info_read(multi, queued);
  if (msg != nullptr && msg->msg == CURLMSG_DONE) {
    const auto now = Clock::now();
    if (arrivals.done++ == 0) arrivals.first = now;
    arrivals.last = now;
    if (msg->data.result == CURLE_OK) ++arrivals.ok;
  }
  return msg;
}

namespace zulproxy::bench {
namespace {

constexpr std::size_t kSources = 108;
constexpr std::size_t kSocks5 = 31;
constexpr std::size_t kSocks4 = 30;
constexpr std::size_t kBodyBytes = std::size_t{1} << 20;
constexpr std::size_t kPool = 200000;
constexpr auto kStageLimit = std::chrono::seconds(60);

// Source names in the table's proportions: 31 socks5, 30 socks4, the rest
// http, so the stage labels them as it labels the real table.
std::string sourceName(std::size_t i) {
  const char* kind = i < kSocks5 ? "socks5" : i < kSocks5 + kSocks4 ? "socks4" : "http";
  return "lists/" + std::string(kind) + "_" + std::to_string(i) + ".txt";
}

bool makeLists(const std::filesystem::path& www) {
  std::filesystem::create_directories(www / "lists");
  std::mt19937_64 rng(7);
  std::vector<std::string> pool;
  pool.reserve(kPool);
  for (std::size_t i = 0; i < kPool; ++i) {
    const auto v = rng();
    pool.push_back(std::to_string(v & 255) + '.' + std::to_string((v >> 8) & 255) + '.' +
                   std::to_string((v >> 16) & 255) + '.' + std::to_string((v >> 24) & 255) + ':' +
                   std::to_string(10 + (v >> 32) % 65526));
  }
  for (std::size_t i = 0; i < kSources; ++i) {
    std::string body;
    body.reserve(kBodyBytes + 64);
    while (body.size() < kBodyBytes) {
      if (rng() % 20 == 0) {
        body += "# free proxy list, updated 2024-03-07 09:05:03, see https://example.org/\n";
      } else {
        body += pool[rng() % kPool];
        body += '\n';
      }
    }
    body.resize(kBodyBytes);
    std::ofstream out(www / sourceName(i), std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) return false;
  }
  return true;
}

double ms(Clock::duration d) { return seconds(d) * 1000; }

// A figure of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 where unread.
double statusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024;
  }
  return -1;
}

// Starts the high-water mark of RSS afresh from the present RSS.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int runBench(int rounds) {
  const testing::TempDir dir;
  const std::unique_ptr<NginxLists> server = NginxLists::start(dir.path());
  if (!server || !makeLists(server->www())) return 2;

  ScrapeSettings settings;
  for (std::size_t i = 0; i < kSources; ++i) settings.sources.push_back(server->url(sourceName(i)));
  settings.caFile = server->caFile().string();
  settings.timeLimit = kStageLimit;

  DiscardWriter sink;
  Console con(sink, false);
  std::printf("%zu sources of %zu KiB over HTTPS on 127.0.0.1 (nginx), %d rounds\n", kSources,
              kBodyBytes >> 10, rounds);
  std::printf(
      "round  downloads  records   stage ms  last arrival ms  overhead ms  RSS before  peak  "
      "after (MB)\n");
  std::vector<double> overheads;
  std::vector<double> totals;
  ScrapedProxies last;
  for (int r = 0; r < rounds; ++r) {
    arrivals = Arrivals{};
    const double rssBefore = statusMb("VmRSS");
    resetPeakRss();
    const auto start = Clock::now();
    ScrapedProxies list = scrapeProxiesWith(con, "all", settings);
    const auto end = Clock::now();
    const double rssPeak = statusMb("VmHWM");
    const double rssAfter = statusMb("VmRSS");
    if (arrivals.ok != kSources) {
      std::fprintf(stderr, "scrape_bench: only %zu of %zu downloads completed\n", arrivals.ok,
                   kSources);
      return 1;
    }
    overheads.push_back(ms(end - arrivals.last));
    totals.push_back(ms(end - start));
    std::printf("%5d  %9zu  %7zu  %9.1f  %15.1f  %11.1f  %10.1f  %4.1f  %5.1f\n", r + 1,
                arrivals.ok, list.size(), totals.back(), ms(arrivals.last - start),
                overheads.back(), rssBefore, rssPeak, rssAfter);
    last = std::move(list);
  }
  std::sort(overheads.begin(), overheads.end());
  std::sort(totals.begin(), totals.end());
  std::printf("median: stage %.1f ms, overhead after the last body %.1f ms (%.1f%% of the stage)\n",
              totals[totals.size() / 2], overheads[overheads.size() / 2],
              100.0 * overheads[overheads.size() / 2] / totals[totals.size() / 2]);
  ProxyCollector collector;
  const auto admitStart = Clock::now();
  for (std::size_t i = 0; i < last.size(); ++i) collector.admit(last.ip(i), last.port(i), last.label(i));
  const auto takeStart = Clock::now();
  const ScrapedProxies again = collector.take();
  const auto takeEnd = Clock::now();
  std::printf("context: the collector alone over those %zu records: admit %.1f ms, take %.1f ms\n",
              again.size(), ms(takeStart - admitStart), ms(takeEnd - takeStart));
  return again.toList() == last.toList() ? 0 : 1;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  const auto rounds = argc > 1 ? zulproxy::bench::parseNumber(argv[1], 1, 10) : 3;
  if (argc > 2 || !rounds) {
    std::fprintf(stderr, "usage: scrape_bench [rounds 1..10, default 3]  (needs nginx, openssl)\n");
    return 2;
  }
  return zulproxy::bench::runBench(static_cast<int>(*rounds));
}
