// Benchmark of the checking stage against a loopback proxy farm.
//
// Build and run by hand (Linux; needs `curl` and `xargs` on PATH), from a
// Release build so the CPU and memory figures mean something:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULPROXY_TESTS=OFF
//   cmake --build build/bench --target zulproxy_check_bench
//   bash tests/net/sandbox.sh build/bench/bench/zulproxy_check_bench
//
// (root: loopback alone, and httpbin.org named for the SOCKS4 probes).
// See bench/README.md for the options, what each column means and the
// targets the figures are read against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "alloc_count.hpp"
#include "check/check_pool.hpp"
#include "check/probe.hpp"
#include "child.hpp"
#include "console/style.hpp"
#include "corpus.hpp"
#include "farm_wire.hpp"
#include "net/tcp_table.hpp"
#include "platform/fd_limit.hpp"
#include "proxy_farm.hpp"
#include "stage_io.hpp"
#include "state/run_state.hpp"
#include "temp_dir.hpp"

namespace zulproxy::bench {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::int64_t proxies = 20000;
  std::vector<std::int64_t> sizes = {500, 2000, 10000};
  std::int64_t timeoutMs = 1000;
  std::int64_t curlSample = 1000;
  std::int64_t curlParallel = 500;
  std::int64_t shuffles = 5;  ///< at most 100
  std::int64_t seed = 20240601;
  std::int64_t peer = 1;   ///< run proxycheck beside the stage when it is on PATH
  std::int64_t trace = 1;  ///< count system calls under strace when it is on PATH
  std::int64_t countProxies = 4000;
  std::int64_t countSlots = 500;
  std::int64_t socksPercent = 20;  ///< share of each SOCKS label in every kind
};

// Progress on standard error, after what the table has so far.
void progress(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench: %s...\n", what.c_str());
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A whole number from `low` to `high`, and nothing else.
std::optional<std::int64_t> parseNumber(const char* text, std::int64_t low = 1,
                                        std::int64_t high = INT64_MAX) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// The stage, in a fresh process per run, started in a folder of its own (it
// writes success.txt there): its CPU time is its own rusage around the call,
// its peak RSS the process's high-water mark. It leaves the working proxies
// in kReturned and its figures in kFigures.

constexpr const char* kReturned = "bench_returned.txt";
constexpr const char* kFigures = "bench_figures.txt";

// Marks the stretch whose system calls are counted in a traced run: a call
// the stage never makes, with a text no other call carries.
constexpr const char* kTraceStart = "zp-count-on";
constexpr const char* kTraceEnd = "zp-count-off";

std::int64_t vmHwmKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int stageChild(const char* listFile, std::int64_t timeoutMs, std::int64_t slots) {
  const bool countingAllocs = countLibraryAllocations();
  ::signal(SIGPIPE, SIG_IGN);  // as the program's own start-up does
  platform::raiseOpenFileLimit();
  const ProxyList proxies = readProxyList(listFile);
  DiscardWriter discard;
  Console con(discard, false);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ::prctl(PR_SET_NAME, kTraceStart);
  setAllocCounting(countingAllocs);
  const std::uint64_t allocsBefore = allocCount();
  const auto start = Clock::now();
  startTime = start;
  checkStartTime = start;
  const ProxyList working = checkProxies(con, proxies, timeoutMs, slots);
  const auto end = Clock::now();
  const std::uint64_t allocs = allocCount() - allocsBefore;
  setAllocCounting(false);
  ::prctl(PR_SET_NAME, kTraceEnd);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  std::ofstream out(kFigures);
  out << seconds(end - start) * 1000 << ' ' << cpuSeconds(after) - cpuSeconds(before) << ' '
      << vmHwmKb() << ' ' << (countingAllocs ? static_cast<std::int64_t>(allocs) : -1) << '\n';
  out.close();
  return writeReturned(kReturned, working) && !out.fail() ? 0 : 3;
}

// ---------------------------------------------------------------------------
// System calls, from an strace log of every thread.

struct SyscallTally {
  bool complete = false;  ///< the log held the whole marked stretch (or, unmarked, anything)
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> byName;  ///< calls, failed
};

// Lines look like `PID name(args) = result`, or are split in two around a
// call another thread interrupted: `PID name(args <unfinished ...>` and
// `PID <... name resumed>rest) = result`. A call is counted where it starts;
// a failure where its result is.
SyscallTally tallyTrace(const fs::path& file, bool marked) {
  SyscallTally t;
  std::ifstream in(file);
  std::string line;
  bool inside = !marked;
  for (std::size_t n = 0; n < 100000000 && std::getline(in, line); ++n) {
    if (marked) {
      if (!inside) {
        inside = line.find(kTraceStart) != std::string::npos;
        continue;
      }
      if (line.find(kTraceEnd) != std::string::npos) {
        t.complete = true;
        break;
      }
    }
    std::size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    ++at;
    std::string name;
    bool starts = true;
    if (line.compare(at, 5, "<... ") == 0) {
      const std::size_t end = line.find(" resumed>", at + 5);
      if (end == std::string::npos) continue;
      name = line.substr(at + 5, end - at - 5);
      starts = false;
    } else {
      const std::size_t paren = line.find('(', at);
      if (paren == std::string::npos || line.compare(at, 3, "+++") == 0 ||
          line.compare(at, 3, "---") == 0) {
        continue;
      }
      name = line.substr(at, paren - at);
    }
    const bool unfinished = line.find("<unfinished ...>") != std::string::npos;
    const std::size_t result = line.rfind(") = ");
    const bool failed =
        !unfinished && result != std::string::npos && line.compare(result + 4, 2, "-1") == 0;
    auto& entry = t.byName[name];
    if (starts) {
      ++t.total;
      ++entry.first;
    }
    if (failed) {
      ++t.failed;
      ++entry.second;
    }
  }
  if (!marked) t.complete = t.total > 0;
  return t;
}

std::string tallyText(const SyscallTally& t, std::int64_t probes) {
  const auto per = [&](std::uint64_t n) {
    return fixed(static_cast<double>(n) / static_cast<double>(probes), 2);
  };
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> names(
      t.byName.begin(), t.byName.end());
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string text = per(t.total) + " per probe (" + per(t.failed) + " failing):";
  for (std::size_t i = 0; i < names.size() && i < 16; ++i) {
    if (names[i].second.first * 100 < static_cast<std::uint64_t>(probes)) break;  // < 0.01
    text += " " + names[i].first + " " + per(names[i].second.first);
    if (names[i].second.second > 0) text += " (" + per(names[i].second.second) + " failing)";
    text += i + 1 < names.size() ? "," : "";
  }
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// One row of the table: a run of a checker over (part of) the corpus, with
// the reference schedule of the same proxies and what the farm saw.

struct RunRow {
  std::string name;
  std::int64_t slots = 0;
  std::int64_t probes = 0;
  double boundMs = 0;
  double simMs = 0;
  std::int64_t expected = 0;
  std::int64_t expectedByLabel[kLabels] = {};
  std::uint64_t farmConnsExpected = 0;  ///< the proxies that accept
  bool measured = false;
  double wallMs = 0;
  double cpuS = 0;
  std::int64_t rssKb = 0;
  std::string rssNote;
  std::int64_t found = 0;
  std::int64_t wrong = 0;
  std::int64_t foundByLabel[kLabels] = {};
  std::optional<double> latencyErrMs;  ///< median of reported latency minus the told delay
  std::optional<double> allocsPerProbe;
  std::optional<FarmStats> farm;         ///< what the farm counted during the run
  std::optional<std::int64_t> timeWait;  ///< TIME_WAIT sockets it left on the probing side
};

RunRow plannedRow(const std::string& name, std::int64_t slots, std::span<const FarmProxy> proxies,
                  const Options& opt) {
  RunRow row;
  row.name = name;
  row.slots = slots;
  row.probes = static_cast<std::int64_t>(proxies.size());
  const std::vector<std::int64_t> holds = holdsOf(proxies, opt.timeoutMs);
  row.boundMs = looseBoundMs(holds, slots);
  row.simMs =
      meanShuffledFifoMs(holds, slots, static_cast<int>(std::min<std::int64_t>(opt.shuffles, 100)),
                         static_cast<std::uint64_t>(opt.seed) ^ 0x5eedu);
  for (const FarmProxy& p : proxies) {
    if (works(p)) {
      ++row.expected;
      ++row.expectedByLabel[static_cast<int>(p.label)];
    }
    if (p.kind != Behaviour::kRefuse) ++row.farmConnsExpected;
  }
  return row;
}

void takeTally(RunRow& row, const ReturnedTally& tally) {
  row.found = tally.foundCount;
  row.wrong = tally.wrongCount;
  std::copy(std::begin(tally.foundByLabel), std::end(tally.foundByLabel), row.foundByLabel);
  row.latencyErrMs = tally.medianLatencyErrorMs();
}

// Sockets in TIME_WAIT whose peer is a farm proxy (127.20.0.0/16), so that
// they are the probing side's, each named by its two addresses. A run left
// those that are there after it and were not before: a pair of addresses
// cannot be in TIME_WAIT twice at once.
std::unordered_set<std::string> timeWaitTowardFarm() {
  std::unordered_set<std::string> found;
  for (const testing::TcpSocket& s : testing::tcpSockets()) {
    if (s.timeWait() && s.remoteOctet(0) == 127 && s.remoteOctet(1) == 20) {
      found.insert(s.local + " " + s.remote);
    }
  }
  return found;
}

/// Runs `run` (which fills in the row) between two looks at the farm's
/// counters and at the sockets in TIME_WAIT.
template <typename Run>
void measureRun(RunRow& row, FarmProcess& farm, Run&& run) {
  const std::optional<FarmStats> before = farm.stats();
  const std::unordered_set<std::string> waiting = timeWaitTowardFarm();
  run();
  const std::optional<FarmStats> after = farm.stats();
  std::int64_t left = 0;
  for (const std::string& pair : timeWaitTowardFarm()) left += waiting.count(pair) == 0 ? 1 : 0;
  row.timeWait = left;
  if (before && after) row.farm = *after - *before;
}

// A generous limit for a run whose reference schedule takes `simMs`.
Clock::duration limitFor(double simMs) {
  return std::chrono::seconds(60) + std::chrono::milliseconds(static_cast<std::int64_t>(simMs * 3));
}

// The stage over the list in `listFile`, in a fresh child in `dir`; under
// strace -f, writing every call to `traceFile`, when one is given.
bool runStage(RunRow& row, const std::string& exe, const fs::path& listFile, const fs::path& dir,
              std::span<const FarmProxy> proxies, const Options& opt, Clock::duration limit,
              const fs::path* traceFile = nullptr) {
  std::vector<std::string> argv = {exe, "--stage", listFile.string(), std::to_string(opt.timeoutMs),
                                   std::to_string(row.slots)};
  if (traceFile != nullptr)
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-o", traceFile->string()});
  ChildSetup setup;
  setup.dir = dir;
  setup.outFd = 1;
  setup.quiet = false;
  const std::optional<ChildEnd> ended = runChild(argv, setup, limit);
  if (!ended || !ended->exited(0)) {
    if (!ended) {
      std::fprintf(stderr, "bench: the stage at %lld slots ran past %.0f s and was ended\n",
                   static_cast<long long>(row.slots), seconds(limit));
    } else {
      std::fprintf(stderr, "bench: the stage at %lld slots failed (status %d)\n",
                   static_cast<long long>(row.slots), ended->status);
    }
    return false;
  }
  std::int64_t allocs = -1;
  if (!(std::ifstream(dir / kFigures) >> row.wallMs >> row.cpuS >> row.rssKb >> allocs)) {
    return false;
  }
  row.measured = true;
  if (allocs > 0)
    row.allocsPerProbe = static_cast<double>(allocs) / static_cast<double>(row.probes);
  ReturnedTally tally(proxies);
  tally.addFile(dir / kReturned);
  takeTally(row, tally);
  return true;
}

// ---------------------------------------------------------------------------
// The C peer, proxycheck: each proxy with its own protocol, HTTP CONNECT,
// SOCKS4 or SOCKS5 (the farm answers a CONNECT with an established tunnel
// and the echo answer), the same farm, the same time-out rounded up to whole
// seconds, `slots` connections at once.

// proxycheck's name of each label's protocol.
const char* peerMethod(Label label) {
  switch (label) {
    case Label::kHttp:
      return "hc";
    case Label::kSocks4:
      return "s4";
    case Label::kSocks5:
      return "s5";
  }
  return "hc";
}

bool runPeer(RunRow& row, std::span<const FarmProxy> corpus, const fs::path& dir,
             const Options& opt, Clock::duration limit, const std::string& echoAddress,
             const fs::path* traceFile = nullptr) {
  const fs::path input = dir / "peer_input.txt";
  {
    std::ofstream out(input);
    for (const FarmProxy& p : corpus) {
      out << p.ip() << ':' << peerMethod(p.label) << ':' << p.port << '\n';
    }
  }
  // proxycheck asks its proxies for the destination by address (SOCKS5 as
  // type 01), so it is the address the echo host resolves to, which the
  // farm's SOCKS proxies check. Through the tunnel it sends the chat's text
  // and a CR LF of its own: here the request line, and so the blank line
  // the farm's SOCKS proxies wait for. A ':' would end the text.
  std::vector<std::string> argv = {"proxycheck",
                                   "-d",
                                   echoAddress + ":80",
                                   "-c",
                                   "chat:" + std::string(kTunnelRequestLine) + ":origin",
                                   "-t",
                                   std::to_string((opt.timeoutMs + 999) / 1000),
                                   "-m",
                                   std::to_string(row.slots),
                                   "-i",
                                   input.string()};
  if (traceFile != nullptr)
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-o", traceFile->string()});
  ChildSetup setup;
  setup.out = dir / "peer_output.txt";
  const auto start = Clock::now();
  const std::optional<ChildEnd> ended = runChild(argv, setup, limit);
  if (!ended) {
    std::fprintf(stderr, "bench: proxycheck ran past %.0f s and was ended\n", seconds(limit));
    return false;
  }
  if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) >= 126) {
    std::fprintf(stderr, "bench: proxycheck failed (status %d)\n", ended->status);
    return false;
  }
  row.measured = true;
  row.wallMs = seconds(ended->at - start) * 1000;
  row.cpuS = cpuSeconds(ended->usage);
  row.rssKb = ended->usage.ru_maxrss;
  ReturnedTally tally(corpus);
  std::ifstream in(setup.out);
  std::string line;
  for (std::size_t n = 0; n < corpus.size() * 2 && std::getline(in, line); ++n) {
    // "127.20.1.2 s4:21003 open"; each proxy is probed over its own protocol only.
    std::istringstream fields(line);
    std::string ip, method, verdict;
    if (fields >> ip >> method >> verdict && verdict == "open" && method.size() >= 4 &&
        method[2] == ':') {
      tally.add(ip + ":" + method.substr(3));
    }
  }
  takeTally(row, tally);
  row.latencyErrMs.reset();  // proxycheck reports no latency
  return true;
}

// ---------------------------------------------------------------------------
// The curl baseline: one curl process per proxy, `curlParallel` at a time.

// Each curl gets the arguments of one proxy (curlProxyArgs) from xargs.
constexpr int kCurlArgsPerProxy = 4;

std::vector<std::string> curlCommand(const Options& opt) {
  // --socks5-basic leaves GSS-API out of the SOCKS5 greeting, so curl offers
  // "no authentication" alone (05 01 00) as the stage does and the farm
  // takes; without a user name it never authenticates.
  return {"xargs",
          "-0",
          "-x",
          "-n",
          std::to_string(kCurlArgsPerProxy),
          "-P",
          std::to_string(opt.curlParallel),
          "curl",
          "-q",
          "-s",
          "-o",
          "/dev/null",
          "--max-time",
          fixed(static_cast<double>(opt.timeoutMs) / 1000.0, 3),
          "--socks5-basic",
          "http://httpbin.org/ip"};
}

// The result line's format, then the proxy in the way its label asks for:
// SOCKS4 with the echo host resolved by curl, SOCKS5 resolved by the proxy.
std::vector<std::string> curlProxyArgs(const FarmProxy& p) {
  const char* option = p.label == Label::kHttp     ? "-x"
                       : p.label == Label::kSocks4 ? "--socks4"
                                                   : "--socks5-hostname";
  return {"-w", p.endpoint() + " %{http_code} %{exitcode} %{time_total}\\n", option,
          (p.label == Label::kHttp ? "http://" : "") + p.endpoint()};
}

// Whether curl's outcome for `p` is what the farm was told to do.
bool curlAgrees(const FarmProxy& p, const std::string& code, int exitCode, double ms,
                const Options& opt) {
  switch (p.kind) {
    case Behaviour::kSilent:
      return exitCode == 28 && ms >= static_cast<double>(opt.timeoutMs) * 0.95;
    case Behaviour::kRefuse:
      return exitCode == 7 && code == "000";
    case Behaviour::kDelay:
      return exitCode == 0 && code == "200" && ms >= static_cast<double>(p.delayMs) - 2;
    case Behaviour::kAnswer:
      return exitCode == 0 && code == "200";
  }
  return false;
}

// Runs the baseline over `sample` and prints how far curl agrees with what
// the farm was told to do, which checks the farm as well.
void runCurlBaseline(RunRow& row, std::span<const FarmProxy> sample, const fs::path& dir,
                     const Options& opt, Clock::duration limit) {
  ChildSetup setup;
  setup.in = dir / "curl_input.txt";
  setup.out = dir / "curl_output.txt";
  setup.quiet = false;
  // Nothing from the environment may route around the farm.
  setup.unset = {"no_proxy", "NO_PROXY"};
  {
    std::ofstream out(setup.in, std::ios::binary);
    for (const FarmProxy& p : sample) {
      for (const std::string& arg : curlProxyArgs(p)) out << arg << '\0';
    }
  }
  // Past the limit only xargs is ended: the curls it started end on their
  // own within their --max-time.
  const auto start = Clock::now();
  const std::optional<ChildEnd> ended = runChild(curlCommand(opt), setup, limit);
  if (!ended) {
    std::fprintf(stderr, "bench: the curl baseline ran past %.0f s and was ended\n",
                 seconds(limit));
    return;
  }
  if (!WIFEXITED(ended->status) || ended->exited(126) || ended->exited(127)) {
    std::fprintf(stderr, "bench: could not run xargs and curl (status %d)\n", ended->status);
    return;
  }
  row.measured = true;
  row.wallMs = seconds(ended->at - start) * 1000;
  row.cpuS = cpuSeconds(ended->usage);
  row.rssKb = ended->usage.ru_maxrss;
  row.rssNote = "*";

  // Agreements by the proxy's kind and by its label, of all in the sample.
  std::int64_t agree[kBehaviours] = {}, total[kBehaviours] = {};
  std::int64_t agreeByLabel[kLabels] = {}, totalByLabel[kLabels] = {};
  for (const FarmProxy& p : sample) {
    ++total[static_cast<int>(p.kind)];
    ++totalByLabel[static_cast<int>(p.label)];
  }
  // A working proxy curl agrees on counts as found, with curl's time_total.
  ReturnedTally tally(sample);
  std::ifstream in(setup.out);
  std::string endpoint;
  std::string code;
  int exitCode = 0;
  double time = 0;
  std::int64_t lines = 0;
  for (; static_cast<std::size_t>(lines) < sample.size() * 2 &&
         in >> endpoint >> code >> exitCode >> time;
       ++lines) {
    const FarmProxy* p = tally.find(endpoint);
    if (p == nullptr || !curlAgrees(*p, code, exitCode, time * 1000, opt)) continue;
    ++agree[static_cast<int>(p->kind)];
    ++agreeByLabel[static_cast<int>(p->label)];
    if (works(*p)) tally.add(endpoint, time * 1000);
  }
  takeTally(row, tally);

  std::int64_t agreeAll = 0;
  std::string detail;
  for (int k = 0; k < kBehaviours; ++k) {
    agreeAll += agree[k];
    detail += std::string(k == 0 ? "" : ", ") + behaviourName(static_cast<Behaviour>(k)) + " " +
              std::to_string(agree[k]) + "/" + std::to_string(total[k]);
  }
  for (int k = 0; k < kLabels; ++k) {
    detail += std::string(k == 0 ? "; " : ", ") + labelName(static_cast<Label>(k)) + " " +
              std::to_string(agreeByLabel[k]) + "/" + std::to_string(totalByLabel[k]);
  }
  std::printf(
      "  curl agrees with the farm's plan on %lld of %zu proxies (%s; %lld result "
      "lines); delayed answers %s ms after the told delay (median)\n",
      static_cast<long long>(agreeAll), sample.size(), detail.c_str(),
      static_cast<long long>(lines), row.latencyErrMs ? fixed(*row.latencyErrMs, 1).c_str() : "-");
}

// ---------------------------------------------------------------------------
// What is printed.

template <typename T>
std::string perLabel(const T (&values)[kLabels]) {
  return std::to_string(values[0]) + "/" + std::to_string(values[1]) + "/" +
         std::to_string(values[2]);
}

std::string mixText(std::span<const FarmProxy> proxies) {
  std::int64_t counts[kBehaviours] = {};
  std::int64_t labels[kLabels] = {};
  for (const FarmProxy& p : proxies) {
    ++counts[static_cast<int>(p.kind)];
    ++labels[static_cast<int>(p.label)];
  }
  std::string text;
  for (int k = 0; k < kBehaviours; ++k) {
    text += (k == 0 ? "" : ", ") + std::to_string(counts[k]) + " " +
            behaviourName(static_cast<Behaviour>(k));
  }
  for (int k = 0; k < kLabels; ++k) {
    text +=
        (k == 0 ? "; " : ", ") + std::to_string(labels[k]) + " " + labelName(static_cast<Label>(k));
  }
  return text;
}

double msPerProbe(const RunRow& r) {
  return r.measured && r.probes > 0 ? r.cpuS * 1000.0 / static_cast<double>(r.probes) : 0;
}

// One line of a table: the first cell left-aligned, the rest right-aligned.
void printCells(const std::vector<int>& widths, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
    std::printf(i == 0 ? "%-*s" : " %*s", widths[i], cells[i].c_str());
  }
  std::printf("\n");
}

void printTable(const std::vector<RunRow>& rows) {
  const double curlMs = msPerProbe(rows.back());
  const std::vector<int> widths = {14, 6, 6, 8, 8, 8, 9, 10, 9, 9, 8, 12, 8, 11, 8, 7, 6};
  std::printf("\n");
  printCells(widths, {"run", "slots", "probes", "bound s", "sim s", "meas s", "meas/sim",
                      "meas/bound", "CPU s/1k", "curl/run", "RSS MB", "found/expect", "latErr",
                      "farm conns", "farm CPU", "allocs", "TW"});
  for (const RunRow& r : rows) {
    const bool m = r.measured;
    const double ms = msPerProbe(r);
    const auto shown = [](bool known, const std::string& text) { return known ? text : "-"; };
    printCells(widths, {r.name, std::to_string(r.slots), std::to_string(r.probes),
                        fixed(r.boundMs / 1000, 2), fixed(r.simMs / 1000, 2),
                        shown(m, fixed(r.wallMs / 1000, 2)),
                        shown(m && r.simMs > 0, fixed(r.wallMs / r.simMs, 3)),
                        shown(m && r.boundMs > 0, fixed(r.wallMs / r.boundMs, 3)),
                        shown(m, fixed(ms, 3)), shown(ms > 0 && curlMs > 0, fixed(curlMs / ms, 1)),
                        shown(m, fixed(static_cast<double>(r.rssKb) / 1024.0, 1) + r.rssNote),
                        std::to_string(r.found) + "/" + std::to_string(r.expected) +
                            (r.wrong > 0 ? " +" + std::to_string(r.wrong) + "?" : ""),
                        shown(r.latencyErrMs.has_value(), fixed(r.latencyErrMs.value_or(0), 0)),
                        std::to_string(r.farm ? acceptedTotal(*r.farm) : 0) + "/" +
                            std::to_string(r.farmConnsExpected),
                        fixed(r.farm ? static_cast<double>(r.farm->cpuUs) / 1e6 : 0, 2),
                        shown(m && r.allocsPerProbe, fixed(r.allocsPerProbe.value_or(0), 1)),
                        shown(r.timeWait.has_value(), std::to_string(r.timeWait.value_or(0)))});
  }

  // The same runs by label: what each returned, and what the farm saw.
  const std::vector<int> labelWidths = {14, 6, 14, 14, 14, 20, 20, 12};
  std::printf("\nby label (http/socks4/socks5):\n");
  printCells(labelWidths, {"run", "slots", "found http", "found socks4", "found socks5",
                           "farm accepted", "farm answered", "wrong bytes"});
  for (const RunRow& r : rows) {
    std::vector<std::string> cells = {r.name, std::to_string(r.slots)};
    for (int k = 0; k < kLabels; ++k) {
      cells.push_back(std::to_string(r.foundByLabel[k]) + "/" +
                      std::to_string(r.expectedByLabel[k]));
    }
    cells.push_back(r.farm ? perLabel(r.farm->acceptedByLabel) : "-");
    cells.push_back(r.farm ? perLabel(r.farm->answeredByLabel) : "-");
    cells.push_back(r.farm ? perLabel(r.farm->wrongBytes) : "-");
    printCells(labelWidths, cells);
  }
}

// Each stage run against the references of this run: the simulated FIFO
// schedule, proxycheck at the same size, the curl baseline.
void printSideBySide(const std::vector<RunRow>& rows, std::optional<std::uint64_t> stageCalls,
                     std::optional<std::uint64_t> peerCalls) {
  const double curlMs = msPerProbe(rows.back());
  std::printf("\nside by side, per stage run (the targets are in bench/README.md):\n");
  for (const RunRow& r : rows) {
    if (r.name != "checkProxies") continue;
    if (!r.measured) {
      std::printf("  %6lld slots: not measured\n", static_cast<long long>(r.slots));
      continue;
    }
    const std::uint64_t wrongBytes =
        r.farm ? r.farm->wrongBytes[0] + r.farm->wrongBytes[1] + r.farm->wrongBytes[2] : 0;
    const std::uint64_t conns = r.farm ? acceptedTotal(*r.farm) : 0;
    // Time and CPU of a run that skipped proxies, or spoke a protocol
    // wrongly, say nothing about the pool.
    if (conns < r.farmConnsExpected || r.found != r.expected || r.wrong > 0 || wrongBytes > 0) {
      std::printf(
          "  %6lld slots: no comparison: the stage connected to %llu of %llu accepting proxies"
          " and returned %lld of %lld working (+%lld wrong); wrong bytes (http/socks4/socks5)"
          " %s\n",
          static_cast<long long>(r.slots), static_cast<unsigned long long>(conns),
          static_cast<unsigned long long>(r.farmConnsExpected), static_cast<long long>(r.found),
          static_cast<long long>(r.expected), static_cast<long long>(r.wrong),
          r.farm ? perLabel(r.farm->wrongBytes).c_str() : "-");
      continue;
    }
    const auto peer = std::find_if(rows.begin(), rows.end(), [&](const RunRow& o) {
      return o.name == "proxycheck" && o.slots == r.slots && o.measured;
    });
    std::string vsPeer = "no proxycheck run";
    if (peer != rows.end()) {
      vsPeer = fixed(msPerProbe(r) / msPerProbe(*peer), 2) + " x proxycheck's " +
               fixed(msPerProbe(*peer), 3) + " (found " + std::to_string(peer->found) + "/" +
               std::to_string(peer->expected) + ")";
    }
    std::printf(
        "  %6lld slots: makespan %.3f x simulated FIFO; CPU %.3f ms per probe, %s, %s x less than"
        " curl's; peak RSS %.1f MB%s; TIME_WAIT %lld%s\n",
        static_cast<long long>(r.slots), r.wallMs / r.simMs, msPerProbe(r), vsPeer.c_str(),
        curlMs > 0 ? fixed(curlMs / msPerProbe(r), 1).c_str() : "-",
        static_cast<double>(r.rssKb) / 1024.0,
        peer != rows.end()
            ? (", proxycheck's " + fixed(static_cast<double>(peer->rssKb) / 1024.0, 1)).c_str()
            : "",
        static_cast<long long>(r.timeWait.value_or(-1)),
        peer != rows.end() && peer->timeWait
            ? (", proxycheck's " + std::to_string(*peer->timeWait)).c_str()
            : "");
  }
  if (stageCalls && peerCalls) {
    std::printf("  system calls per probe (traced runs): %.2f x proxycheck's\n",
                static_cast<double>(*stageCalls) / static_cast<double>(*peerCalls));
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: zulproxy_check_bench [--proxies N] [--sizes A,B,...] [--timeout MS]\n"
               "                            [--curl-sample N] [--curl-parallel N] [--shuffles N]"
               " [--seed N]\n"
               "                            [--peer 0|1] [--trace 0|1] [--count-proxies N]"
               " [--count-slots N]\n"
               "                            [--socks PERCENT]\n");
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  struct Setting {
    const char* name;
    std::int64_t* value;
    std::int64_t low = 1;
    std::int64_t high = INT64_MAX;
  };
  const Setting settings[] = {
      {"--proxies", &opt.proxies},
      {"--timeout", &opt.timeoutMs},
      {"--curl-sample", &opt.curlSample},
      {"--curl-parallel", &opt.curlParallel},
      {"--shuffles", &opt.shuffles},
      {"--seed", &opt.seed},
      {"--peer", &opt.peer, 0, 1},
      {"--trace", &opt.trace, 0, 1},
      {"--count-proxies", &opt.countProxies},
      {"--count-slots", &opt.countSlots},
      {"--socks", &opt.socksPercent, 0, 50},
  };
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sizes") {
      opt.sizes.clear();
      std::stringstream in(argv[i + 1]);
      std::string item;
      while (std::getline(in, item, ',') && opt.sizes.size() < 16) {
        const auto size = parseNumber(item.c_str());
        if (!size) return std::nullopt;
        opt.sizes.push_back(*size);
      }
      if (opt.sizes.empty()) return std::nullopt;
      continue;
    }
    const auto setting = std::find_if(std::begin(settings), std::end(settings),
                                      [&](const Setting& s) { return name == s.name; });
    if (setting == std::end(settings)) return std::nullopt;
    const auto value = parseNumber(argv[i + 1], setting->low, setting->high);
    if (!value) return std::nullopt;
    *setting->value = *value;
  }
  return opt;
}

// The farm's and the corpus's lay-out, and how the simulation is made.
void printSetting(std::span<const FarmProxy> corpus, const CorpusMix& mix, const Options& opt,
                  const FarmProcess& farm, const FarmListeners& listeners,
                  const std::vector<std::uint16_t>& closed,
                  const std::optional<std::string>& echoAddress) {
#if defined(__SANITIZE_ADDRESS__)
  std::printf(
      "NOTE: built with AddressSanitizer; CPU and RSS figures are inflated. "
      "Use a Release build for real figures.\n");
#elif !defined(NDEBUG)
  std::printf("NOTE: not a Release build; CPU figures are pessimistic.\n");
#endif
  std::printf(
      "corpus: %zu proxies (%s), delays %lld-%lld ms, time-out %lld ms, list order shuffled\n",
      corpus.size(), mixText(corpus).c_str(), static_cast<long long>(mix.minDelayMs),
      static_cast<long long>(mix.maxDelayMs), static_cast<long long>(opt.timeoutMs));
  std::printf(
      "farm: pid %d, epoll, %zu wildcard listeners (ports %u-%u) serving addresses in "
      "127.20.0.0/16, %zu closed ports (%u-%u) on 127.30.0.0/16\n",
      static_cast<int>(farm.pid()), listeners.ports.size(), listeners.ports.front(),
      listeners.ports.back(), closed.size(), closed.front(), closed.back());
  if (echoAddress) {
    std::printf(
        "SOCKS: %s resolves to %s here; SOCKS4 and SOCKS5-by-address requests must carry it, "
        "SOCKS5 by name must name %s, port %d\n",
        kEchoHost, echoAddress->c_str(), kEchoHost, kEchoPort);
  } else {
    std::printf(
        "NOTE: %s does not resolve here, so no SOCKS4 request can be made (the farm would take "
        "any address): run the bench inside tests/net/sandbox.sh\n",
        kEchoHost);
  }
  std::printf(
      "holds for the simulation: silent = time-out, delayed = its delay, refuse and "
      "answer = 0; simulated FIFO = mean of %d shuffles\n",
      static_cast<int>(std::min<std::int64_t>(opt.shuffles, 100)));
}

void printLegend(const std::optional<FarmStats>& last) {
  std::printf(
      "\nbound = max(sum of holds / slots, longest hold); sim = zero-overhead FIFO pool on the "
      "same corpus; meas = wall time of the call (curl: of xargs)\n"
      "CPU s/1k = user+sys seconds per 1,000 probes (stage: its own process around the call; curl: "
      "xargs and every curl)\n"
      "curl/run = curl's CPU per probe over this run's; RSS = peak of the stage's process (VmHWM; "
      "curl*: its largest single process)\n"
      "found/expect = working proxies returned / answering in the corpus (+N? = returned but not "
      "answering); latErr = median reported latency minus told delay, ms (curl: time_total)\n"
      "farm conns = connections the farm accepted during the run / proxies that accept\n"
      "allocs = heap allocations per probe during the call: operator new, libuv's and libcurl's\n"
      "TW = sockets left in TIME_WAIT on the probing side by the run (/proc/net/tcp)\n"
      "proxycheck = the C peer, each proxy over its label's protocol (HTTP CONNECT, SOCKS4, "
      "SOCKS5 by address), time-out rounded up to whole seconds\n"
      "by label: found = working proxies returned / in the corpus; farm accepted, answered = "
      "connections and echo answers; wrong bytes = connections the farm closed for a byte the "
      "protocol does not allow\n");
  if (!last) {
    std::printf("farm totals: the farm did not report at the end\n");
    return;
  }
  std::printf(
      "farm totals: %llu accepted (silent %llu, delayed %llu, answer %llu), %llu answered, "
      "%llu unknown, %llu errors, peak %llu open, %.2f CPU s\n",
      static_cast<unsigned long long>(acceptedTotal(*last)),
      static_cast<unsigned long long>(last->accepted[0]),
      static_cast<unsigned long long>(last->accepted[2]),
      static_cast<unsigned long long>(last->accepted[3]),
      static_cast<unsigned long long>(last->answered),
      static_cast<unsigned long long>(last->unknown), static_cast<unsigned long long>(last->errors),
      static_cast<unsigned long long>(last->peakOpen), static_cast<double>(last->cpuUs) / 1e6);
  std::printf(
      "  by label (http/socks4/socks5): %s accepted, %s answered, %s closed for wrong bytes\n",
      perLabel(last->acceptedByLabel).c_str(), perLabel(last->answeredByLabel).c_str(),
      perLabel(last->wrongBytes).c_str());
}

int runBench(const Options& opt) {
  platform::raiseOpenFileLimit();
  char exeBuf[4096];
  const ssize_t exeLen = ::readlink("/proc/self/exe", exeBuf, sizeof exeBuf - 1);
  if (exeLen <= 0) return 1;
  const std::string exe(exeBuf, static_cast<std::size_t>(exeLen));

  FarmListeners listeners = openListeners(32, 21000, 21999);
  const std::vector<std::uint16_t> closed = findClosedPorts(8, 23000, 23999);
  CorpusMix mix = CorpusMix::standard(opt.proxies);
  mix.socksPercent = opt.socksPercent;
  const std::vector<FarmProxy> corpus =
      makeCorpus(mix, listeners.ports, closed, static_cast<std::uint64_t>(opt.seed));
  if (listeners.ports.empty() || closed.empty() || corpus.empty()) {
    std::fprintf(stderr, "bench: could not lay out the farm (%zu listeners, %zu closed ports)\n",
                 listeners.ports.size(), closed.size());
    for (const int fd : listeners.fds) ::close(fd);
    return 1;
  }

  // SOCKS4 carries the echo host's address as the stage resolves it (once,
  // through the system's resolver), and so do curl's SOCKS4 and proxycheck's
  // requests: the farm's SOCKS proxies take that address and no other.
  ClientRules rules;
  rules.host = kEchoHost;
  rules.port = static_cast<std::uint16_t>(kEchoPort);
  std::optional<std::string> echoAddress = net::resolveIPv4(kEchoHost);
  in_addr echo{};
  if (echoAddress && ::inet_pton(AF_INET, echoAddress->c_str(), &echo) == 1) {
    rules.address = ntohl(echo.s_addr);
  } else {
    echoAddress.reset();
  }

  // Forked before anything starts a thread. Generous lifetime: it is ended
  // by its PID long before.
  std::optional<FarmProcess> farm =
      FarmProcess::start(corpus, listeners, std::chrono::minutes(30), rules);
  if (!farm) {
    std::fprintf(stderr, "bench: could not start the farm\n");
    return 1;
  }
  testing::TempDir temp;
  const fs::path listFile = temp.path() / "proxies.txt";
  writeList(listFile, corpus);
  printSetting(corpus, mix, opt, *farm, listeners, closed, echoAddress);
  const std::string peerTarget = echoAddress.value_or("127.0.0.1");

  // The baseline first: it also shows the farm does what it was told.
  const std::span<const FarmProxy> sample(
      corpus.data(), static_cast<std::size_t>(std::min<std::int64_t>(opt.curlSample, opt.proxies)));
  RunRow curlRow = plannedRow("xargs curl", opt.curlParallel, sample, opt);
  {
    std::string shown;
    for (const std::string& arg : curlCommand(opt)) shown += (shown.empty() ? "" : " ") + arg;
    std::printf(
        "curl baseline: the first %zu proxies of the list (%s), scaled per probe:\n  %s\n"
        "  with, per proxy: -w 'IP:PORT %%{http_code} %%{exitcode} %%{time_total}\\n' and "
        "-x http://IP:PORT, --socks4 IP:PORT or --socks5-hostname IP:PORT by its label\n",
        sample.size(), mixText(sample).c_str(), shown.c_str());
    progress("running the curl baseline");
    measureRun(curlRow, *farm, [&] {
      const auto limit =
          limitFor(curlRow.simMs) +
          std::chrono::milliseconds(static_cast<std::int64_t>(100.0 * double(sample.size())));
      runCurlBaseline(curlRow, sample, temp.path(), opt, limit);
    });
  }

  // Each size: the stage, then the peer right after on the same farm.
  const bool peer = opt.peer == 1 && onPath("proxycheck");
  const bool trace = opt.trace == 1 && onPath("strace");
  std::vector<RunRow> rows;
  for (const std::int64_t slots : opt.sizes) {
    const fs::path dir = temp.path() / ("run-" + std::to_string(slots));
    std::error_code ec;
    fs::create_directory(dir, ec);
    RunRow row = plannedRow("checkProxies", slots, corpus, opt);
    progress("running checkProxies at " + std::to_string(slots) + " slots");
    measureRun(row, *farm,
               [&] { runStage(row, exe, listFile, dir, corpus, opt, limitFor(row.simMs)); });
    rows.push_back(row);
    if (peer) {
      RunRow peerRow = plannedRow("proxycheck", slots, corpus, opt);
      progress("running proxycheck at " + std::to_string(slots) + " connections");
      measureRun(peerRow, *farm,
                 [&] { runPeer(peerRow, corpus, dir, opt, limitFor(row.simMs), peerTarget); });
      rows.push_back(peerRow);
    }
    fs::remove_all(dir, ec);
  }
  rows.push_back(curlRow);

  // System calls, counted on a part of the list under strace, which slows
  // every call: the counts hold, the times do not.
  const std::span<const FarmProxy> part(
      corpus.data(),
      static_cast<std::size_t>(std::min<std::int64_t>(opt.countProxies, opt.proxies)));
  std::optional<std::uint64_t> stageCalls;
  std::optional<std::uint64_t> peerCalls;
  std::string stageText = "-";
  std::string peerText = "-";
  if (trace) {
    const fs::path partFile = temp.path() / "count_proxies.txt";
    writeList(partFile, part);
    const fs::path dir = temp.path() / "count";
    std::error_code ec;
    fs::create_directory(dir, ec);
    const fs::path log = temp.path() / "run.strace";
    const auto limit = std::chrono::seconds(120) + std::chrono::milliseconds(opt.timeoutMs * 20);
    // The stage's log is counted between its markers, proxycheck's whole.
    const auto count = [&](const RunRow& row, bool marked, std::optional<std::uint64_t>& calls,
                           std::string& text) {
      const SyscallTally t = tallyTrace(log, marked);
      if (t.complete) calls = t.total;
      text = !t.complete ? (marked ? "the trace is incomplete" : "the trace is empty")
                         : tallyText(t, static_cast<std::int64_t>(part.size())) + "; found " +
                               std::to_string(row.found) + "/" + std::to_string(row.expected) +
                               (row.wrong > 0 ? " +" + std::to_string(row.wrong) + "?" : "");
      fs::remove(log, ec);
    };
    progress("counting the stage's system calls under strace (" + std::to_string(part.size()) +
             " proxies, " + std::to_string(opt.countSlots) + " slots)");
    RunRow stage = plannedRow("checkProxies", opt.countSlots, part, opt);
    if (runStage(stage, exe, partFile, dir, part, opt, limit, &log)) {
      count(stage, true, stageCalls, stageText);
    }
    if (peer) {
      progress("counting proxycheck's system calls under strace");
      RunRow peerRow = plannedRow("proxycheck", opt.countSlots, part, opt);
      if (runPeer(peerRow, part, dir, opt, limit, peerTarget, &log)) {
        count(peerRow, false, peerCalls, peerText);
      }
    }
    fs::remove(log, ec);
    fs::remove_all(dir, ec);
  }

  const std::optional<FarmStats> last = farm->stop();
  printTable(rows);
  if (trace) {
    std::printf(
        "\nsystem calls over the whole stage, strace -f, the first %zu proxies at %lld slots:\n",
        part.size(), static_cast<long long>(opt.countSlots));
    std::printf("  checkProxies: %s\n", stageText.c_str());
    if (peer) std::printf("  proxycheck:   %s\n", peerText.c_str());
  }
  printLegend(last);
  printSideBySide(rows, stageCalls, peerCalls);
  return 0;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  using namespace zulproxy::bench;
  if (argc == 5 && std::strcmp(argv[1], "--stage") == 0) {
    const auto timeout = parseNumber(argv[3]);
    const auto slots = parseNumber(argv[4]);
    if (!timeout || !slots) return 2;
    return stageChild(argv[2], *timeout, *slots);
  }
  const std::optional<Options> opt = parseOptions(argc, argv);
  if (!opt) {
    usage();
    return 2;
  }
  return runBench(*opt);
}
