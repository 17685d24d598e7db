// The scraping stage's own overhead and memory: 108 sources of 1 MiB (or as
// told) served over HTTPS on loopback; the time from the last body's arrival
// to the stage's return, the stage's CPU time and the process's peak RSS.
//
// Build and run (Release; needs the Debian packages nginx-light or nginx,
// and openssl):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=ON
//   cmake --build build/bench --target scrape_bench
//   build/bench/bench/scrape_bench [--rounds N] [--mib N] [--kib N] [--bombs N] [--one-list PAIRS]
//       [--filler-mib N] [--short-ports 0|1] [--host NAME[,NAME,NAME]]
//
// --rounds: 1 to 10 (default 3). --mib: the size of each list (default 1); --kib N: N KiB instead
// (the real lists are about 1.6 KiB on average). --bombs N: the first N
// sources are gzip bombs, 1 GiB of zero bytes gzip-coded (about 1 MiB on the wire, served with
// Content-Encoding gzip). --one-list PAIRS: one source only, a list of PAIRS distinct pairs, one a
// line, with --filler-mib MiB of comment lines spread among them (--short-ports 1: ports of two
// digits, the densest list of that many pairs). The stage is the same code whichever build links
// this driver, so the driver can be built against an older tree too. --host: the URLs name NAME
// instead of 127.0.0.1 (same port), so libcurl looks each one up; with three names the sources
// are spread over them as the real table's are over its hosts (101, 4 and 3). The certificate
// covers the names of kListHosts (nginx_lists.hpp); bench/scrape-hosts.sh runs the bench where
// they resolve to 127.0.0.1.
//
// Set-up, all in a temporary directory: a throw-away CA and a certificate for
// localhost, 127.0.0.1 and kListHosts (openssl CLI), 108 list files of 1 MiB (pairs from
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

#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli.hpp"
#include "console/style.hpp"
#include "console/writer.hpp"
#include "nginx_lists.hpp"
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

constexpr std::size_t kSocks5 = 31;
constexpr std::size_t kSocks4 = 30;
constexpr std::size_t kPool = 200000;
constexpr auto kStageLimit = std::chrono::seconds(60);

// What the lists are, as the command line tells.
struct Lists {
  std::size_t sources = 108;
  std::int64_t mib = 1;         // each list's size
  std::int64_t kib = 0;         // each list's size in KiB instead, where set
  std::int64_t bombs = 0;       // of the sources, gzip bombs
  std::int64_t onePairs = 0;    // with one list only: its distinct pairs
  std::int64_t fillerMib = 0;   // with one list only: its comment lines
  std::int64_t shortPorts = 0;  // with one list only: ports of 2 digits, the densest list
  std::vector<std::string> hosts{"127.0.0.1"};  // the URLs' hosts, in the table's shares

  std::size_t bodyBytes() const {
    return kib != 0 ? static_cast<std::size_t>(kib) << 10 : static_cast<std::size_t>(mib) << 20;
  }
  std::size_t fillerBytes() const { return static_cast<std::size_t>(fillerMib) << 20; }
  std::size_t bombCount() const { return static_cast<std::size_t>(bombs); }
  std::size_t pairCount() const { return static_cast<std::size_t>(onePairs); }
};

// Source names in the table's proportions: 31 socks5, 30 socks4, the rest
// http, so the stage labels them as it labels the real table.
std::string sourceName(std::size_t i) {
  const char* kind = i < kSocks5 ? "socks5" : i < kSocks5 + kSocks4 ? "socks4" : "http";
  return "lists/" + std::string(kind) + "_" + std::to_string(i) + ".txt";
}

std::string bombName(std::size_t i) { return "bombs/bomb_" + std::to_string(i) + ".txt"; }

// The host of source i: the real table has 101 sources on its first host,
// then 4 on the second and 3 on the third.
const std::string& hostOf(const Lists& lists, std::size_t i) {
  const std::size_t share = i < 101 ? 0 : i < 105 ? 1 : 2;
  return lists.hosts[std::min(share, lists.hosts.size() - 1)];
}

std::string pairText(std::uint64_t v) {
  return std::to_string(v & 255) + '.' + std::to_string((v >> 8) & 255) + '.' +
         std::to_string((v >> 16) & 255) + '.' + std::to_string((v >> 24) & 255) + ':' +
         std::to_string(10 + (v >> 32) % 65526);
}

const char kComment[] =
    "# free proxy list, updated 2024-03-07 09:05:03, see https://example.org/\n";

// One list of `pairs` distinct pairs: the address counts up through every
// value, the port is drawn, so no two lines share a key.
bool makeOneList(const NginxLists& server, const Lists& lists) {
  std::mt19937_64 rng(7);
  std::string body;
  const std::size_t every =
      lists.fillerBytes() == 0
          ? 0
          : std::max<std::size_t>(1,
                                  lists.pairCount() * (sizeof kComment - 1) / lists.fillerBytes());
  std::size_t filler = 0;
  for (std::size_t i = 0; i < lists.pairCount(); ++i) {
    const std::uint64_t a = 0x01000000u + i;
    body += std::to_string((a >> 24) & 255) + '.' + std::to_string((a >> 16) & 255) + '.' +
            std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255) + ':' +
            std::to_string(lists.shortPorts != 0 ? 10 + rng() % 90 : 1000 + rng() % 60000) + '\n';
    if (every != 0 && i % every == 0 && filler < lists.fillerBytes()) {
      body += kComment;
      filler += sizeof kComment - 1;
    }
  }
  return server.put(sourceName(lists.sources), body);
}

bool makeBomb(const NginxLists& server, std::size_t count) {
  const std::filesystem::path www = server.www();
  std::filesystem::create_directories(www / "bombs");
  const std::filesystem::path first = www / bombName(0);
  const pid_t pid =
      spawn({"sh", "-c", "head -c 1073741824 /dev/zero | gzip -9 -c > '" + first.string() + "'"});
  const auto end = pid < 0 ? std::nullopt : waitChild(pid, Clock::now() + std::chrono::minutes(3));
  if (!end || !end->exited(0)) return false;
  for (std::size_t i = 1; i < count; ++i) std::filesystem::copy_file(first, www / bombName(i));
  return true;
}

bool makeLists(const NginxLists& server, const Lists& lists) {
  if (lists.pairCount() > 0) return makeOneList(server, lists);
  if (lists.bombCount() > 0 && !makeBomb(server, lists.bombCount())) return false;
  std::mt19937_64 rng(7);
  std::vector<std::string> pool;
  pool.reserve(kPool);
  for (std::size_t i = 0; i < kPool; ++i) pool.push_back(pairText(rng()));
  for (std::size_t i = lists.bombCount(); i < lists.sources; ++i) {
    std::string body;
    body.reserve(lists.bodyBytes() + 128);
    while (body.size() < lists.bodyBytes()) {
      if (rng() % 20 == 0) {
        body += kComment;
      } else {
        body += pool[rng() % kPool];
        body += '\n';
      }
    }
    body.resize(lists.bodyBytes());
    if (!server.put(sourceName(i), body)) return false;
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

int runBench(int rounds, const Lists& lists) {
  const testing::TempDir dir;
  const std::unique_ptr<NginxLists> server = NginxLists::start(dir.path());
  if (!server || !makeLists(*server, lists)) return 2;
  // Making the lists leaves the bench's heap holding freed pages (the pool's
  // strings, the bodies); give them back so the stage starts on a process
  // that holds what the program would hold before its scrape.
  ::malloc_trim(0);

  ScrapeSettings settings;
  std::size_t expected = 0;
  if (lists.pairCount() > 0) {
    settings.sources.push_back(server->url(sourceName(lists.sources), hostOf(lists, 0)));
    expected = 1;
  } else {
    for (std::size_t i = 0; i < lists.sources; ++i) {
      settings.sources.push_back(
          server->url(i < lists.bombCount() ? bombName(i) : sourceName(i), hostOf(lists, i)));
    }
    expected = lists.sources - lists.bombCount();
  }
  settings.caFile = server->caFile().string();
  settings.timeLimit = kStageLimit;

  DiscardWriter sink;
  Console con(sink, false);
  if (lists.pairCount() > 0) {
    std::printf(
        "one list of %zu distinct pairs and %zu MiB of comment lines (%.1f MB)", lists.pairCount(),
        lists.fillerBytes() >> 20,
        static_cast<double>(std::filesystem::file_size(server->www() / sourceName(lists.sources))) /
            1e6);
  } else {
    std::printf("%zu sources of %zu KiB, %zu of them gzip bombs of 1 GiB", lists.sources,
                lists.bodyBytes() >> 10, lists.bombCount());
  }
  std::string hostNames;
  for (const std::string& host : lists.hosts) hostNames += (hostNames.empty() ? "" : ",") + host;
  std::printf(" over HTTPS on 127.0.0.1 (nginx) as %s, %d rounds\n", hostNames.c_str(), rounds);
  std::printf(
      "round  downloads  records   stage ms  last arrival ms  overhead ms  CPU ms  RSS before  "
      "peak  after (MB)\n");
  std::vector<double> overheads;
  std::vector<double> totals;
  std::vector<double> cpus;
  std::vector<double> peaks;
  for (int r = 0; r < rounds; ++r) {
    arrivals = Arrivals{};
    const double rssBefore = statusMb("VmRSS");
    resetPeakRss();
    rusage usageBefore{};
    ::getrusage(RUSAGE_SELF, &usageBefore);
    const auto start = Clock::now();
    const auto list = scrapeProxiesWith(con, "all", settings);
    const auto end = Clock::now();
    rusage usageAfter{};
    ::getrusage(RUSAGE_SELF, &usageAfter);
    const double rssPeak = statusMb("VmHWM");
    const double rssAfter = statusMb("VmRSS");
    // A bomb's transfer ends as CURLE_OK at libcurl's level only when a
    // build lets it decode to its end.
    if (arrivals.ok < expected) {
      std::fprintf(stderr, "scrape_bench: only %zu of %zu downloads completed\n", arrivals.ok,
                   expected);
      return 1;
    }
    overheads.push_back(ms(end - arrivals.last));
    totals.push_back(ms(end - start));
    cpus.push_back(1000 * (cpuSeconds(usageAfter) - cpuSeconds(usageBefore)));
    peaks.push_back(rssPeak);
    std::printf("%5d  %9zu  %7zu  %9.1f  %15.1f  %11.1f  %6.0f  %10.1f  %4.1f  %5.1f\n", r + 1,
                arrivals.ok, list.size(), totals.back(), ms(arrivals.last - start),
                overheads.back(), cpus.back(), rssBefore, rssPeak, rssAfter);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "median: stage %.1f ms, overhead after the last body %.1f ms, CPU %.0f ms, peak RSS %.1f "
      "MB\n",
      median(totals), median(overheads), median(cpus), median(peaks));
  return 0;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  using zulproxy::bench::Flag;
  zulproxy::bench::Lists lists;
  std::int64_t rounds = 3;
  const Flag flags[] = {{"--rounds", &rounds, 1, 10},
                        {"--mib", &lists.mib, 1, 64},
                        {"--kib", &lists.kib, 1, 1024},
                        {"--bombs", &lists.bombs, 0, 108},
                        {"--one-list", &lists.onePairs, 0, 20000000},
                        {"--filler-mib", &lists.fillerMib, 0, 1024},
                        {"--short-ports", &lists.shortPorts, 0, 1},
                        {"--host", [&lists](const std::string& text) {
                           lists.hosts.clear();
                           for (std::size_t at = 0; at <= text.size();) {
                             const std::size_t comma = std::min(text.find(',', at), text.size());
                             lists.hosts.push_back(text.substr(at, comma - at));
                             at = comma + 1;
                           }
                           return lists.hosts.size() <= 3 &&
                                  std::none_of(lists.hosts.begin(), lists.hosts.end(),
                                               [](const std::string& h) { return h.empty(); });
                         }}};
  if (!zulproxy::bench::parseFlags(argc, argv, flags)) return 2;
  return zulproxy::bench::runBench(static_cast<int>(rounds), lists);
}
