// Benchmark of the checking stage against a loopback proxy farm.
//
// Build and run by hand (Linux), from a Release build so the CPU and memory
// figures mean something:
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DZULPROXY_TESTS=OFF -DZULPROXY_BENCH=ON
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
#include "check/verdict.hpp"
#include "cli.hpp"
#include "net/tcp_table.hpp"
#include "nginx_lists.hpp"
#include "platform/fd_limit.hpp"
#include "proxy_farm.hpp"
#include "scrape/scrape.hpp"
#include "stage_io.hpp"
#include "stage_run.hpp"
#include "temp_dir.hpp"

namespace zulproxy::bench {
namespace {

namespace fs = std::filesystem;

// Another stage driver, run at each size beside the bench's own stage: a
// zulproxy_stage, say the Windows build's under wine.
struct Driver {
  std::string name;
  std::vector<std::string> command;  // split at spaces
};

struct Options {
  std::int64_t proxies = 20000;
  std::vector<std::int64_t> sizes = {500, 2000, 10000};
  std::int64_t timeoutMs = 1000;
  std::int64_t shuffles = 5;  ///< at most 100
  std::int64_t seed = 20240601;
  std::int64_t peer = 1;       ///< run proxycheck beside the stage when it is on PATH
  std::int64_t reference = 1;  ///< run the reference prober, when the bench build has it
  std::int64_t trace = 1;      ///< count system calls under strace when it is on PATH
  std::int64_t countProxies = 4000;
  std::int64_t countSlots = 500;
  std::int64_t socksPercent = 20;  ///< share of each SOCKS label in every kind
  std::int64_t scrape = 0;         ///< a run at each size that scrapes the corpus first
  std::int64_t stage = 1;          ///< run the bench's own stage at each size
  std::int64_t serverPid = -1;   ///< a process whose CPU each driver run is charged (a wineserver)
  std::vector<Driver> drivers;   ///< --run NAME=COMMAND, one after another at each size
  std::int64_t scrapePairs = 0;  ///< with --scrape 1: one more list of this many pairs
};

// ---------------------------------------------------------------------------
// The stage, in a fresh process per run, a stage driver of its own (the
// bench re-executed with --stage) in a folder of its own: its figures are
// the call's wall time, its CPU time (its own rusage around the call), its
// peak RSS (the process's high-water mark) and the allocations in the call.

// Marks the stretch whose system calls are counted in a traced run: a call
// the stage never makes, with a text no other call carries.
constexpr const char* kTraceStart = "zp-count-on";
constexpr const char* kTraceEnd = "zp-count-off";

// With kSourcesFile in its folder, the child scrapes its list from there
// first, as a whole run does, so its peak RSS is a run's: what scraping
// leaves behind, then the stage. Its other figures are still the stage's.
constexpr const char* kSourcesFile = "sources.txt";  // the CA file, then a URL a line

ScrapedProxies scrapedList(const fs::path& sources) {
  std::ifstream in(sources);
  ScrapeSettings settings;
  std::getline(in, settings.caFile);
  for (std::string url; std::getline(in, url);) settings.sources.push_back(url);
  DiscardWriter discard;
  Console con(discard, false);
  return scrapeProxiesWith(con, "all", settings);
}

int stageChild(std::int64_t timeoutMs, std::int64_t slots) {
  const bool countingAllocs = countLibraryAllocations();
  ::signal(SIGPIPE, SIG_IGN);  // as the program's own start-up does
  platform::raiseOpenFileLimit();
  const ScrapedProxies proxies =
      fs::exists(kSourcesFile) ? scrapedList(kSourcesFile) : readProxyList(kProxiesFile);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ::prctl(PR_SET_NAME, kTraceStart);
  setAllocCounting(countingAllocs);
  const std::uint64_t allocsBefore = allocCount();
  const auto start = Clock::now();
  const ProxyList working = checkQuietly(proxies, timeoutMs, slots);
  const auto end = Clock::now();
  const std::uint64_t allocs = allocCount() - allocsBefore;
  setAllocCounting(false);
  ::prctl(PR_SET_NAME, kTraceEnd);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  std::ofstream out(kFiguresFile);
  out << seconds(end - start) * 1000 << ' ' << cpuSeconds(after) - cpuSeconds(before) << ' '
      << after.ru_maxrss << ' ' << (countingAllocs ? static_cast<std::int64_t>(allocs) : -1) << ' '
      << after.ru_nvcsw - before.ru_nvcsw << '\n';
  out.close();
  return writeReturned(kReturnedFile, working) && !out.fail() ? 0 : 3;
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
  std::int64_t switches = 0;  ///< voluntary context switches, of every thread
  std::int64_t found = 0;
  std::int64_t wrong = 0;
  std::int64_t foundByLabel[kLabels] = {};
  std::optional<double> latencyErrMs;  ///< median of reported latency minus the told delay
  std::optional<double> allocsPerProbe;
  std::optional<FarmStats> farm;         ///< what the farm counted during the run
  std::optional<std::int64_t> timeWait;  ///< TIME_WAIT sockets it left on the probing side
  bool driver = false;                   ///< a run of a --run command
  double startWallMs = 0;                ///< a driver's wall time, its start-up included
  std::optional<double> serverCpuS;      ///< the --server-pid process's CPU during the run
  std::int64_t dead[3] = {};             ///< working ones not returned: at once, delayed, >= 500 ms
};

// What a peer's process took, from its start to its end.
void takeUsage(RunRow& row, const ChildEnd& ended, Clock::time_point start) {
  row.measured = true;
  row.wallMs = seconds(ended.at - start) * 1000;
  row.cpuS = cpuSeconds(ended.usage);
  row.rssKb = ended.usage.ru_maxrss;
  row.switches = ended.usage.ru_nvcsw;
}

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

// The stage over `proxies`, in a fresh child in `dir`; under strace -f,
// writing every call to `traceFile`, when one is given.
bool runStage(RunRow& row, const std::string& exe, const fs::path& dir,
              std::span<const FarmProxy> proxies, const Options& opt, Clock::duration limit,
              const fs::path* traceFile = nullptr) {
  std::vector<std::string> argv = {exe, "--as-stage"};
  if (traceFile != nullptr)
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-o", traceFile->string()});
  const std::optional<StageRun> run =
      runStageDriver(argv, dir, proxies, opt.timeoutMs, row.slots, limit, "the stage");
  if (!run || run->figures.size() != 5) return false;
  row.measured = true;
  row.wallMs = run->figures[0];
  row.cpuS = run->figures[1];
  row.rssKb = static_cast<std::int64_t>(run->figures[2]);
  if (run->figures[3] > 0) row.allocsPerProbe = run->figures[3] / static_cast<double>(row.probes);
  row.switches = static_cast<std::int64_t>(run->figures[4]);
  takeTally(row, run->tally);
  return true;
}

// User + system time of a process, in seconds; nothing once it is gone.
std::optional<double> processCpu(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd of stat, utime the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A --run command over `proxies` in `dir`: its call's own time, its
// processes' CPU and peak RSS, the --server-pid process's CPU meanwhile, and
// the working proxies it counted dead.
bool runDriver(RunRow& row, const Driver& driver, const fs::path& dir,
               std::span<const FarmProxy> proxies, const Options& opt, Clock::duration limit) {
  const std::optional<double> serverBefore = processCpu(opt.serverPid);
  // Past the limit the whole group goes: wine starts more than one process.
  const std::optional<StageRun> run = runStageDriver(driver.command, dir, proxies, opt.timeoutMs,
                                                     row.slots, limit, driver.name, true);
  const std::optional<double> serverAfter = processCpu(opt.serverPid);
  if (!run) return false;
  row.measured = true;
  row.wallMs = run->figures[0];
  row.startWallMs = run->wallMs;
  row.cpuS = cpuSeconds(run->end.usage);
  row.rssKb = run->end.usage.ru_maxrss;
  row.switches = run->end.usage.ru_nvcsw;
  if (serverBefore && serverAfter) row.serverCpuS = *serverAfter - *serverBefore;
  takeTally(row, run->tally);
  for (const FarmProxy& p : proxies) {
    if (!works(p) || run->tally.found(p)) continue;
    ++row.dead[p.kind == Behaviour::kAnswer ? 0 : 1];
    if (p.kind == Behaviour::kDelay && p.delayMs >= 500) ++row.dead[2];
  }
  return true;
}

// ---------------------------------------------------------------------------
// The other checkers, each a process of its own over the same farm, its
// figures those of its process from start to end: proxycheck, the C peer,
// and the reference prober, the same exchange on libuv streams at its floor
// (one thread, a fixed buffer per slot, no panel, no success log), built from
// its own folder beside the bench when the build was given it
// (ZULPROXY_REFERENCE_PROBER), and never part of the program. Neither
// reports a latency.

#ifdef ZULPROXY_REFERENCE_PROBER_EXE
constexpr const char* kReferenceExe = ZULPROXY_REFERENCE_PROBER_EXE;
#else
constexpr const char* kReferenceExe = nullptr;
#endif

// proxycheck's name of each label's protocol.
constexpr const char* kPeerMethod[kLabels] = {"hc", "s4", "s5"};

// Runs `argv` over `corpus`, written to `input` a proxy a line by
// `lineOf`; each line of `results` is handed to `found`, which gives the
// working proxy's "ip:port" it names or nothing. False, once standard error
// says why, when it ran past `limit` or exited above `worstStatus`.
template <typename LineOf, typename Found>
bool runChecker(RunRow& row, const std::string& name, std::vector<std::string> argv,
                std::span<const FarmProxy> corpus, const fs::path& input, LineOf lineOf,
                const ChildSetup& setup, const fs::path& results, Found found, int worstStatus,
                Clock::duration limit) {
  {
    std::ofstream out(input);
    for (const FarmProxy& p : corpus) out << lineOf(p) << '\n';
  }
  const auto start = Clock::now();
  const std::optional<ChildEnd> ended = runChild(argv, setup, limit);
  if (!ended) {
    std::fprintf(stderr, "bench: %s ran past %.0f s and was ended\n", name.c_str(), seconds(limit));
    return false;
  }
  if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) > worstStatus) {
    std::fprintf(stderr, "bench: %s failed (status %d)\n", name.c_str(), ended->status);
    return false;
  }
  takeUsage(row, *ended, start);
  ReturnedTally tally(corpus);
  std::ifstream in(results);
  std::string line;
  for (std::size_t n = 0; n < corpus.size() * 2 && std::getline(in, line); ++n) {
    if (const std::optional<std::string> endpoint = found(line)) tally.add(*endpoint);
  }
  takeTally(row, tally);
  row.latencyErrMs.reset();
  return true;
}

// proxycheck: each proxy with its own protocol, HTTP CONNECT, SOCKS4 or
// SOCKS5 (the farm answers a CONNECT with an established tunnel and the
// echo answer), the time-out rounded up to whole seconds, `slots`
// connections at once.
bool runPeer(RunRow& row, std::span<const FarmProxy> corpus, const fs::path& dir,
             const Options& opt, Clock::duration limit, const std::string& echoAddress,
             const fs::path* traceFile = nullptr) {
  const fs::path input = dir / "peer_input.txt";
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
  const auto lineOf = [](const FarmProxy& p) {
    return p.ip() + ':' + kPeerMethod[static_cast<int>(p.label)] + ':' + std::to_string(p.port);
  };
  // "127.20.1.2 s4:21003 open"; each proxy is probed over its own protocol only.
  const auto found = [](const std::string& line) -> std::optional<std::string> {
    std::istringstream fields(line);
    std::string ip, method, verdict;
    if (fields >> ip >> method >> verdict && verdict == "open" && method.size() >= 4 &&
        method[2] == ':') {
      return ip + ":" + method.substr(3);
    }
    return std::nullopt;
  };
  return runChecker(row, "proxycheck", argv, corpus, input, lineOf, setup, setup.out, found, 125,
                    limit);
}

bool runReference(RunRow& row, std::span<const FarmProxy> corpus, const fs::path& dir,
                  const Options& opt, Clock::duration limit) {
  const fs::path input = dir / "reference_input.txt";
  const fs::path working = dir / "reference_working.txt";
  const std::vector<std::string> argv = {
      kReferenceExe,  "-m", std::to_string(row.slots), "-t", std::to_string(opt.timeoutMs), "-i",
      input.string(), "-o", working.string()};
  ChildSetup setup;
  setup.out = dir / "reference_output.txt";
  const auto lineOf = [](const FarmProxy& p) {
    return p.ip() + ':' + std::to_string(p.port) + ':' + labelName(p.label);
  };
  const auto found = [](const std::string& line) { return std::optional<std::string>(line); };
  return runChecker(row, "the reference prober", argv, corpus, input, lineOf, setup, working, found,
                    0, limit);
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

double switchesPerProbe(const RunRow& r) {
  return r.measured && r.probes > 0
             ? static_cast<double>(r.switches) / static_cast<double>(r.probes)
             : 0;
}

void printTable(const std::vector<RunRow>& rows) {
  const std::vector<int> widths = {14, 6, 7, 8, 8, 8, 9, 10, 9, 8, 8, 12, 8, 11, 8, 7, 6};
  std::printf("\n(the columns are explained in bench/README.md)\n");
  printCells(widths, {"run", "slots", "probes", "bound s", "sim s", "meas s", "meas/sim",
                      "meas/bound", "CPU s/1k", "RSS MB", "vcsw/p", "found/expect", "latErr",
                      "farm conns", "farm CPU", "allocs", "TW"});
  for (const RunRow& r : rows) {
    const bool m = r.measured;
    const auto shown = [](bool known, const std::string& text) { return known ? text : "-"; };
    printCells(widths, {r.name, std::to_string(r.slots), std::to_string(r.probes),
                        fixed(r.boundMs / 1000, 2), fixed(r.simMs / 1000, 2),
                        shown(m, fixed(r.wallMs / 1000, 2)),
                        shown(m && r.simMs > 0, fixed(r.wallMs / r.simMs, 3)),
                        shown(m && r.boundMs > 0, fixed(r.wallMs / r.boundMs, 3)),
                        shown(m, fixed(msPerProbe(r), 3)),
                        shown(m, fixed(static_cast<double>(r.rssKb) / 1024.0, 1)),
                        shown(m, fixed(switchesPerProbe(r), 2)),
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

// The --run commands' own figures.
void printDrivers(const std::vector<RunRow>& rows) {
  std::printf(
      "\nstage drivers: wall = the command, start-up included; stage = its call alone; CPU = "
      "the command's processes; server = the --server-pid process; dead = working proxies not "
      "returned (answering at once / delayed, of them told >= 500 ms)\n");
  const std::vector<int> widths = {14, 6, 8, 8, 8, 9, 8, 8, 11, 20, 6};
  printCells(widths, {"run", "slots", "sim s", "wall s", "stage s", "stage/sim", "CPU s",
                      "server s", "found", "dead (a/d/500)", "wrong"});
  for (const RunRow& r : rows) {
    if (!r.driver) continue;
    if (!r.measured) {
      printCells(widths, {r.name, std::to_string(r.slots), "failed"});
      continue;
    }
    printCells(widths, {r.name, std::to_string(r.slots), fixed(r.simMs / 1000, 2),
                        fixed(r.startWallMs / 1000, 2), fixed(r.wallMs / 1000, 2),
                        fixed(r.wallMs / r.simMs, 3), fixed(r.cpuS, 2),
                        r.serverCpuS ? fixed(*r.serverCpuS, 2) : "-",
                        std::to_string(r.found) + "/" + std::to_string(r.expected),
                        std::to_string(r.dead[0] + r.dead[1]) + " (" + std::to_string(r.dead[0]) +
                            "/" + std::to_string(r.dead[1]) + "/" + std::to_string(r.dead[2]) + ")",
                        std::to_string(r.wrong)});
  }
}

// Each stage run against the references of this run: the simulated FIFO
// schedule and proxycheck at the same size.
void printSideBySide(const std::vector<RunRow>& rows, std::optional<std::uint64_t> stageCalls,
                     std::optional<std::uint64_t> peerCalls) {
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
    const auto ref = std::find_if(rows.begin(), rows.end(), [&](const RunRow& o) {
      return o.name == "reference" && o.slots == r.slots && o.measured;
    });
    std::string vsRef = "no reference run";
    if (ref != rows.end()) {
      vsRef = "CPU " + fixed(msPerProbe(r) / msPerProbe(*ref), 2) + " x the reference's " +
              fixed(msPerProbe(*ref), 3) + ", peak RSS " +
              fixed(static_cast<double>(ref->rssKb) / 1024.0, 1) + " MB, " +
              fixed(switchesPerProbe(*ref), 2) + " voluntary switches per probe, makespan " +
              fixed(ref->wallMs / r.simMs, 3) + " x FIFO (found " + std::to_string(ref->found) +
              "/" + std::to_string(ref->expected) + ")";
    }
    std::printf(
        "  %6lld slots: makespan %.3f x simulated FIFO; CPU %.3f ms per probe, %s; peak RSS %.1f"
        " MB%s; TIME_WAIT %lld%s; %.2f voluntary switches per probe\n"
        "                %s\n",
        static_cast<long long>(r.slots), r.wallMs / r.simMs, msPerProbe(r), vsPeer.c_str(),
        static_cast<double>(r.rssKb) / 1024.0,
        peer != rows.end()
            ? (", proxycheck's " + fixed(static_cast<double>(peer->rssKb) / 1024.0, 1)).c_str()
            : "",
        static_cast<long long>(r.timeWait.value_or(-1)),
        peer != rows.end() && peer->timeWait
            ? (", proxycheck's " + std::to_string(*peer->timeWait)).c_str()
            : "",
        switchesPerProbe(r), vsRef.c_str());
  }
  if (stageCalls && peerCalls) {
    std::printf("  system calls per probe (traced runs): %.2f x proxycheck's\n",
                static_cast<double>(*stageCalls) / static_cast<double>(*peerCalls));
  }
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  const auto addRun = [&](const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) return false;
    Driver driver{value.substr(0, eq), {}};
    std::stringstream in(value.substr(eq + 1));
    for (std::string word; in >> word;) driver.command.push_back(word);
    opt.drivers.push_back(driver);
    return !driver.command.empty();
  };
  const Flag flags[] = {
      {"--proxies", &opt.proxies},
      {"--sizes", &opt.sizes},
      {"--timeout", &opt.timeoutMs},
      {"--shuffles", &opt.shuffles},
      {"--seed", &opt.seed},
      {"--peer", &opt.peer, 0, 1},
      {"--reference", &opt.reference, 0, 1},
      {"--trace", &opt.trace, 0, 1},
      {"--count-proxies", &opt.countProxies},
      {"--count-slots", &opt.countSlots},
      {"--socks", &opt.socksPercent, 0, 50},
      {"--scrape", &opt.scrape, 0, 1},
      {"--stage", &opt.stage, 0, 1},
      {"--server-pid", &opt.serverPid, 1, INT32_MAX},
      {"--run", addRun},
      {"--scrape-pairs", &opt.scrapePairs, 0, 20000000},
  };
  if (!parseFlags(argc, argv, flags)) return std::nullopt;
  return opt;
}

// The farm's and the corpus's lay-out, and how the simulation is made.
void printSetting(const Farm& farm, const CorpusMix& mix, const Options& opt,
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
      farm.corpus.size(), mixText(farm.corpus).c_str(), static_cast<long long>(mix.minDelayMs),
      static_cast<long long>(mix.maxDelayMs), static_cast<long long>(opt.timeoutMs));
  std::printf(
      "farm: pid %d, epoll, %zu wildcard listeners (ports %u-%u) serving addresses in "
      "127.20.0.0/16, %zu closed ports (%u-%u) on 127.30.0.0/16\n",
      static_cast<int>(farm.process.pid()), farm.ports.size(), farm.ports.front(),
      farm.ports.back(), farm.closed.size(), farm.closed.front(), farm.closed.back());
  if (echoAddress) {
    std::printf(
        "SOCKS: %s resolves to %s here; SOCKS4 and SOCKS5-by-address requests must carry it, "
        "SOCKS5 by name must name %s, port %d\n",
        kEchoHost, echoAddress->c_str(), kEchoHost, kEchoPort);
  } else if (opt.socksPercent > 0) {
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

// The farm's own counts over the whole bench (the columns are explained in
// bench/README.md).
void printFarmTotals(const std::optional<FarmStats>& last) {
  if (!last) {
    std::printf("\nfarm totals: the farm did not report at the end\n");
    return;
  }
  std::printf(
      "\nfarm totals: %llu accepted (silent %llu, delayed %llu, answer %llu), %llu answered, "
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

// The corpus as 108 lists in the source table's proportions (31 socks5,
// 30 socks4, the rest http), each proxy in a list of its label and every
// other one in a second, so lists overlap as real ones do; and, with
// `extraPairs`, one more http list of that many distinct pairs on addresses
// of 127.64.0.0 and up at the farm's closed ports, each refused at once, so
// a whole run scrapes and checks a list that large. Returns the sources
// file's text (the CA file, then the URLs), empty when a list could not be
// written.
std::string serveCorpus(const NginxLists& server, std::span<const FarmProxy> corpus,
                        std::size_t extraPairs, std::span<const std::uint16_t> closed) {
  constexpr std::size_t kLists[kLabels] = {47, 30, 31};  // http, socks4, socks5
  std::vector<std::string> bodies[kLabels];
  for (int l = 0; l < kLabels; ++l) bodies[l].resize(kLists[l], "# proxy list\n");
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const int l = static_cast<int>(corpus[i].label);
    const std::size_t k = (i * 7919) % kLists[l];
    bodies[l][k] += corpus[i].endpoint() + "\n";
    if (i % 2 == 0) bodies[l][(k + 1) % kLists[l]] += corpus[i].endpoint() + "\n";
  }
  std::string sources = server.caFile().string() + "\n";
  for (int l = 0; l < kLabels; ++l) {
    for (std::size_t k = 0; k < kLists[l]; ++k) {
      const std::string name = "lists/" + std::string(labelName(static_cast<Label>(l))) + "_" +
                               std::to_string(k) + ".txt";
      if (!server.put(name, bodies[l][k])) return {};
      sources += server.url(name) + "\n";
    }
  }
  if (extraPairs > 0 && !closed.empty()) {
    std::string body;
    for (std::size_t i = 0; i < extraPairs; ++i) {
      body += "127." + std::to_string(64 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
              std::to_string(i & 255) + ":" + std::to_string(closed[i % closed.size()]) + "\n";
    }
    if (!server.put("lists/http_extra.txt", body)) return {};
    sources += server.url("lists/http_extra.txt") + "\n";
  }
  return sources;
}

int runBench(const Options& opt) {
  // A farm that has gone is seen on its pipes: that must not end the bench.
  ::signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  char exeBuf[4096];
  const ssize_t exeLen = ::readlink("/proc/self/exe", exeBuf, sizeof exeBuf - 1);
  if (exeLen <= 0) return 1;
  const std::string exe(exeBuf, static_cast<std::size_t>(exeLen));

  // SOCKS4 carries the echo host's address as the stage resolves it (once,
  // with the system's resolver settings), and so do proxycheck's requests: the
  // farm's SOCKS proxies take that address and no other.
  ClientRules rules;
  rules.host = kEchoHost;
  rules.port = static_cast<std::uint16_t>(kEchoPort);
  std::optional<std::string> echoAddress;
  if (auto found = zulproxy::echoAddress()) echoAddress = std::move(*found);
  in_addr echo{};
  if (echoAddress && ::inet_pton(AF_INET, echoAddress->c_str(), &echo) == 1) {
    rules.address = ntohl(echo.s_addr);
  } else {
    echoAddress.reset();
  }
  CorpusMix mix = CorpusMix::standard(opt.proxies);
  mix.socksPercent = opt.socksPercent;
  // Forked before anything starts a thread.
  std::optional<Farm> farm = startFarm(mix, static_cast<std::uint64_t>(opt.seed), rules);
  if (!farm) return 1;
  const std::vector<FarmProxy>& corpus = farm->corpus;
  testing::TempDir temp;
  printSetting(*farm, mix, opt, echoAddress);
  std::unique_ptr<NginxLists> lists;
  std::string sources;
  if (opt.scrape == 1) {
    fs::create_directories(temp.path() / "lists");
    lists = NginxLists::start(temp.path() / "lists");
    if (!lists) return 1;
    sources = serveCorpus(*lists, corpus, static_cast<std::size_t>(opt.scrapePairs), farm->closed);
    if (sources.empty()) return 1;
  }
  const std::string peerTarget = echoAddress.value_or("127.0.0.1");

  // Each size: the stage, then the peer right after on the same farm.
  const bool peer = opt.peer == 1 && onPath("proxycheck");
  const bool reference = opt.reference == 1 && kReferenceExe != nullptr;
  const bool trace = opt.trace == 1 && onPath("strace");
  std::vector<RunRow> rows;
  for (const std::int64_t slots : opt.sizes) {
    const fs::path dir = temp.path() / ("run-" + std::to_string(slots));
    RunRow row = plannedRow("checkProxies", slots, corpus, opt);
    if (opt.stage == 1) {
      progress("running checkProxies at " + std::to_string(slots) + " slots");
      measureRun(row, farm->process,
                 [&] { runStage(row, exe, dir, corpus, opt, limitFor(row.simMs)); });
      rows.push_back(row);
    }
    for (const Driver& driver : opt.drivers) {
      RunRow driven = plannedRow(driver.name, slots, corpus, opt);
      driven.driver = true;
      progress(driver.name + " at " + std::to_string(slots) + " slots");
      // Under wine a stage may take longer than the bench's own.
      const auto limit =
          limitFor(row.simMs) + std::chrono::milliseconds(static_cast<std::int64_t>(row.simMs));
      measureRun(driven, farm->process,
                 [&] { runDriver(driven, driver, dir / driver.name, corpus, opt, limit); });
      rows.push_back(driven);
    }
    if (peer) {
      RunRow peerRow = plannedRow("proxycheck", slots, corpus, opt);
      progress("running proxycheck at " + std::to_string(slots) + " connections");
      measureRun(peerRow, farm->process,
                 [&] { runPeer(peerRow, corpus, dir, opt, limitFor(row.simMs), peerTarget); });
      rows.push_back(peerRow);
    }
    if (lists) {
      RunRow scraped = plannedRow("scrape+check", slots, corpus, opt);
      progress("running the stage on the scraped corpus at " + std::to_string(slots) + " slots");
      fs::create_directories(dir);
      std::ofstream(dir / kSourcesFile) << sources;
      // The extra list's proxies refuse at once, but there may be millions.
      const auto limit = limitFor(row.simMs) + std::chrono::microseconds(200 * opt.scrapePairs);
      measureRun(scraped, farm->process, [&] { runStage(scraped, exe, dir, corpus, opt, limit); });
      fs::remove(dir / kSourcesFile);
      rows.push_back(scraped);
    }
    if (reference) {
      RunRow refRow = plannedRow("reference", slots, corpus, opt);
      progress("running the reference prober at " + std::to_string(slots) + " slots");
      measureRun(refRow, farm->process,
                 [&] { runReference(refRow, corpus, dir, opt, limitFor(row.simMs)); });
      rows.push_back(refRow);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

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
    const fs::path dir = temp.path() / "count";
    std::error_code ec;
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
    if (runStage(stage, exe, dir, part, opt, limit, &log)) {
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

  const std::optional<FarmStats> last = farm->process.stop();
  printTable(rows);
  if (trace) {
    std::printf(
        "\nsystem calls over the whole stage, strace -f, the first %zu proxies at %lld slots:\n",
        part.size(), static_cast<long long>(opt.countSlots));
    std::printf("  checkProxies: %s\n", stageText.c_str());
    if (peer) std::printf("  proxycheck:   %s\n", peerText.c_str());
  }
  printFarmTotals(last);
  if (!opt.drivers.empty()) printDrivers(rows);
  if (opt.stage == 1) printSideBySide(rows, stageCalls, peerCalls);
  return 0;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  using namespace zulproxy::bench;
  if (argc == 4 && std::strcmp(argv[1], "--as-stage") == 0) {
    const auto timeout = parseNumber(argv[2]);
    const auto slots = parseNumber(argv[3]);
    if (!timeout || !slots) return 2;
    return stageChild(*timeout, *slots);
  }
  const std::optional<Options> opt = parseOptions(argc, argv);
  return opt ? runBench(*opt) : 2;
}
