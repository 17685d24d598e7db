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
// See bench/README.md for the options and what each column means.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "alloc_count.hpp"
#include "check/check_pool.hpp"
#include "check/probe.hpp"
#include "child_wait.hpp"
#include "console/style.hpp"
#include "console/writer.hpp"
#include "corpus.hpp"
#include "farm_wire.hpp"
#include "proxy_farm.hpp"
#include "state/run_state.hpp"

namespace zulproxy::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFirstListenPort = 21000;
constexpr std::uint16_t kLastListenPort = 21999;
constexpr std::uint16_t kFirstClosedPort = 23000;
constexpr std::uint16_t kLastClosedPort = 23999;
constexpr int kListenPorts = 32;
constexpr int kClosedPorts = 8;
constexpr int kResultFd = 3;

struct Options {
  std::int64_t proxies = 20000;
  std::vector<std::int64_t> sizes = {500, 2000, 10000};
  std::int64_t timeoutMs = 1000;
  std::int64_t curlSample = 1000;
  std::int64_t curlParallel = 500;
  int shuffles = 5;
  std::uint64_t seed = 20240601;
  bool peer = true;   ///< run proxycheck beside the stage when it is on PATH
  bool trace = true;  ///< count system calls under strace when it is on PATH
  std::int64_t countProxies = 4000;
  std::int64_t countSlots = 500;
  std::int64_t socksPercent = 20;  ///< share of each SOCKS label in every kind
};

/// The stage's live panel goes here, so the benchmark's own table stays readable.
class DiscardWriter final : public Writer {
 public:
  void plain(std::string_view /*piece*/) override {}
  void styled(std::string_view /*piece*/) override {}
};

// Progress on standard error, after what the table has so far.
void progress(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench: %s...\n", what.c_str());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t vmHwmKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void raiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::optional<std::int64_t> parseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1) return std::nullopt;
  return value;
}

std::optional<std::vector<std::int64_t>> parseSizes(const std::string& text) {
  std::vector<std::int64_t> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',') && sizes.size() < 16) {
    const auto n = parseCount(item.c_str());
    if (!n) return std::nullopt;
    sizes.push_back(*n);
  }
  if (sizes.empty()) return std::nullopt;
  return sizes;
}

// ---------------------------------------------------------------------------
// The stage, in a fresh process per size: its CPU time is its own rusage
// around the call, its peak RSS the process's high-water mark.

struct StageChildResult {
  double wallMs = 0;
  double cpuS = 0;
  std::int64_t hwmBeforeKb = 0;
  std::int64_t hwmKb = 0;
  AllocCounts allocs;
};

// Marks the stretch whose system calls are counted in a traced run: a call
// the stage never makes, with a text no other call carries.
constexpr const char* kTraceStart = "zp-count-on";
constexpr const char* kTraceEnd = "zp-count-off";

int stageChild(const char* listFile, const char* dir, std::int64_t timeoutMs, std::int64_t slots) {
  const bool countingAllocs = countLibraryAllocations();
  ::signal(SIGPIPE, SIG_IGN);  // as the program's own start-up does
  raiseFileLimit();
  ProxyList proxies;
  {
    // "ip:port label" lines, as writeList makes them.
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line) && proxies.size() < 10000000) {
      const auto colon = line.find(':');
      const auto space = line.find(' ');
      if (colon == std::string::npos || space == std::string::npos || space < colon) continue;
      proxies.push_back(ProxyInfo{line.substr(0, colon), line.substr(colon + 1, space - colon - 1),
                                  line.substr(space + 1), 0});
    }
  }
  // The stage writes success.txt in the current directory.
  if (::chdir(dir) != 0) return 2;
  DiscardWriter discard;
  Console con(discard, false);

  const std::int64_t hwmBefore = vmHwmKb();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ::prctl(PR_SET_NAME, kTraceStart);
  setAllocCounting(countingAllocs);
  const AllocCounts allocsBefore = allocCounts();
  const auto start = Clock::now();
  startTime = start;
  checkStartTime = start;
  const ProxyList working = checkProxies(con, proxies, timeoutMs, slots);
  const auto end = Clock::now();
  const AllocCounts allocsAfter = allocCounts();
  setAllocCounting(false);
  ::prctl(PR_SET_NAME, kTraceEnd);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const std::int64_t hwm = vmHwmKb();

  {
    std::ofstream out("bench_returned.txt");
    for (const ProxyInfo& p : working) out << p.IP << ':' << p.Port << ' ' << p.Speed << '\n';
    if (!out) return 3;
  }
  const std::string result =
      std::to_string(seconds(end - start) * 1000) + " " +
      std::to_string(cpuSeconds(after) - cpuSeconds(before)) + " " + std::to_string(hwmBefore) +
      " " + std::to_string(hwm) + " " +
      (countingAllocs ? std::to_string(allocsAfter.ours - allocsBefore.ours) : std::string("-1")) +
      " " +
      (countingAllocs ? std::to_string(allocsAfter.curl - allocsBefore.curl) : std::string("-1")) +
      "\n";
  return ::write(kResultFd, result.data(), result.size()) == static_cast<ssize_t>(result.size())
             ? 0
             : 4;
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

pid_t tracerOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 10));
  }
  return 0;
}

// strace attached to `pid` and to every thread it starts, writing every call
// to `file`; returns once attached. strace ends when its tracee does.
pid_t startTracer(pid_t pid, const fs::path& file) {
  const std::string pidText = std::to_string(pid);
  const pid_t parent = ::getpid();
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execlp("strace", "strace", "-f", "-qq", "-o", file.c_str(), "-p", pidText.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (tracer < 0) return -1;
  for (int i = 0; i < 500; ++i) {
    if (tracerOf(pid) == tracer) return tracer;
    if (::waitpid(tracer, nullptr, WNOHANG) == tracer) return -1;
    ::usleep(10000);
  }
  ::kill(tracer, SIGKILL);
  ::waitpid(tracer, nullptr, 0);
  return -1;
}

void endTracer(pid_t tracer) {
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(tracer, nullptr, WNOHANG) == tracer) return;
    ::usleep(10000);
  }
  ::kill(tracer, SIGKILL);
  ::waitpid(tracer, nullptr, 0);
}

/// Runs the stage in a fresh child; nullopt (and the child killed by its PID)
/// when it fails or outlives `limit`.
std::optional<StageChildResult> runStageChild(const std::string& exe, const fs::path& listFile,
                                              const fs::path& dir, const Options& opt,
                                              std::int64_t slots, Clock::duration limit,
                                              const fs::path* traceFile = nullptr) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  // The child waits for this pipe before it becomes the stage, so a tracer
  // can attach first.
  int goFds[2];
  if (::pipe2(goFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::nullopt;
  }
  const std::string timeoutText = std::to_string(opt.timeoutMs);
  const std::string slotsText = std::to_string(slots);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (pipeFds[1] == kResultFd) {
      ::fcntl(kResultFd, F_SETFD, 0);
    } else if (::dup2(pipeFds[1], kResultFd) != kResultFd) {
      ::_exit(1);
    }
    char go = 0;
    if (::read(goFds[0], &go, 1) != 1) ::_exit(1);
    ::execl(exe.c_str(), exe.c_str(), "--stage", listFile.c_str(), dir.c_str(), timeoutText.c_str(),
            slotsText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::close(goFds[0]);
  if (pid < 0) {
    ::close(goFds[1]);
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  pid_t tracer = -1;
  if (traceFile != nullptr) {
    tracer = startTracer(pid, *traceFile);
    if (tracer < 0) std::fprintf(stderr, "bench: could not attach strace to the stage\n");
  }
  const char go = 'g';
  const bool started = ::write(goFds[1], &go, 1) == 1;
  ::close(goFds[1]);
  if (!started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (tracer > 0) endTracer(tracer);
    ::close(pipeFds[0]);
    return std::nullopt;
  }

  std::string text;
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  for (int i = 0; i < 100000; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 &&
        errno != EINTR) {
      break;
    }
    if (p.revents == 0) continue;
    char buf[256];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (tracer > 0) endTracer(tracer);
  if (timedOut) {
    std::fprintf(stderr, "bench: the stage at %lld slots ran past %.0f s and was ended\n",
                 static_cast<long long>(slots), seconds(limit));
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: the stage at %lld slots failed (status %d)\n",
                 static_cast<long long>(slots), status);
    return std::nullopt;
  }
  StageChildResult r;
  std::istringstream in(text);
  std::int64_t ours = 0;
  std::int64_t curl = 0;
  if (!(in >> r.wallMs >> r.cpuS >> r.hwmBeforeKb >> r.hwmKb >> ours >> curl)) return std::nullopt;
  r.allocs.ours = ours < 0 ? 0 : static_cast<std::uint64_t>(ours);
  r.allocs.curl = curl < 0 ? 0 : static_cast<std::uint64_t>(curl);
  return r;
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
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(n) / static_cast<double>(probes));
    return std::string(buf);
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
// Sockets in TIME_WAIT whose peer is a farm proxy, so that they are the
// probing side's, each named by its two addresses. A run left those that are
// there after it and were not before: a pair of addresses cannot be in
// TIME_WAIT twice at once.

std::unordered_set<std::string> timeWaitTowardFarm() {
  std::unordered_set<std::string> found;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  for (std::size_t n = 0; n < 10000000 && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state != "06" || remote.size() < 8) continue;
    // The address as the kernel holds it, printed as one word: on this
    // little-endian machine its lowest byte is the first octet.
    const auto address = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    if ((address & 0xffu) != 127 || ((address >> 8) & 0xffu) != 20) continue;
    found.insert(local + " " + remote);
  }
  return found;
}

std::int64_t timeWaitLeft(const std::unordered_set<std::string>& before) {
  std::int64_t count = 0;
  for (const std::string& pair : timeWaitTowardFarm()) count += before.count(pair) == 0 ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------
// The C peer, proxycheck: each proxy with its own protocol, HTTP CONNECT,
// SOCKS4 or SOCKS5 (the farm answers a CONNECT with an established tunnel
// and the echo answer), the same farm, the same time-out rounded up to whole
// seconds, `slots` connections at once.

struct PeerRun {
  double wallMs = 0;
  double cpuS = 0;
  std::int64_t maxRssKb = 0;
  std::int64_t found = 0;
  std::int64_t wrong = 0;
  std::int64_t foundByLabel[kLabels] = {};
};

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

std::vector<std::string> peerCommand(const fs::path& input, const Options& opt, std::int64_t slots,
                                     const std::string& echoAddress) {
  // proxycheck asks its proxies for the destination by address (SOCKS5 as
  // type 01), so it is the address the echo host resolves to, which the
  // farm's SOCKS proxies check. Through the tunnel it sends the chat's text
  // and a CR LF of its own: here the request line, and so the blank line
  // the farm's SOCKS proxies wait for. A ':' would end the text.
  return {"proxycheck",
          "-d",
          echoAddress + ":80",
          "-c",
          "chat:" + std::string(kTunnelRequestLine) + ":origin",
          "-t",
          std::to_string((opt.timeoutMs + 999) / 1000),
          "-m",
          std::to_string(slots),
          "-i",
          input.string()};
}

void writePeerList(const fs::path& file, const std::vector<FarmProxy>& proxies) {
  std::ofstream out(file);
  for (const FarmProxy& p : proxies) {
    out << p.ip() << ':' << peerMethod(p.label) << ':' << p.port << '\n';
  }
}

std::optional<PeerRun> runPeer(const std::vector<FarmProxy>& corpus, const fs::path& dir,
                               const Options& opt, std::int64_t slots, Clock::duration limit,
                               const std::string& echoAddress,
                               const fs::path* traceFile = nullptr) {
  const fs::path input = dir / "peer_input.txt";
  const fs::path output = dir / "peer_output.txt";
  writePeerList(input, corpus);
  std::vector<std::string> command = peerCommand(input, opt, slots, echoAddress);
  if (traceFile != nullptr) {
    command.insert(command.begin(), {"strace", "-f", "-qq", "-o", traceFile->string()});
  }
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (out < 0 || null < 0 || ::dup2(null, 0) != 0 || ::dup2(out, 1) != 1 ||
        ::dup2(null, 2) != 2) {
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  const std::optional<ChildEnd> ended = waitChild(pid, start + limit, std::chrono::milliseconds(2));
  if (!ended) {
    std::fprintf(stderr, "bench: proxycheck ran past %.0f s and was ended\n", seconds(limit));
    return std::nullopt;
  }
  const int status = ended->status;
  const rusage& usage = ended->usage;
  const auto end = ended->at;
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 126) {
    std::fprintf(stderr, "bench: proxycheck failed (status %d)\n", status);
    return std::nullopt;
  }
  PeerRun run;
  run.wallMs = seconds(end - start) * 1000;
  run.cpuS = cpuSeconds(usage);
  run.maxRssKb = usage.ru_maxrss;
  ReturnedTally tally(corpus);
  std::ifstream in(output);
  std::string line;
  for (std::size_t n = 0; n < corpus.size() * 2 && std::getline(in, line); ++n) {
    // "127.20.1.2 s4:21003 open"
    std::istringstream fields(line);
    std::string ip, method, verdict;
    if (!(fields >> ip >> method >> verdict) || verdict != "open" || method.size() < 4 ||
        method[2] != ':') {
      continue;
    }
    // Each proxy is probed over its own protocol only.
    if (const FarmProxy* p = tally.add(ip + ":" + method.substr(3))) {
      ++run.foundByLabel[static_cast<int>(p->label)];
    }
  }
  run.found = tally.foundCount;
  run.wrong = tally.wrongCount;
  return run;
}

// ---------------------------------------------------------------------------

struct RunRow {
  std::string name;
  std::int64_t slots = 0;
  std::int64_t probes = 0;
  double boundMs = 0;
  double simMs = 0;
  bool measured = false;
  double wallMs = 0;
  double cpuS = 0;
  std::int64_t rssKb = 0;
  std::string rssNote;
  std::int64_t found = 0;
  std::int64_t expected = 0;
  std::int64_t wrong = 0;
  std::optional<double> latencyErrMs;  ///< median of reported latency minus the told delay
  std::uint64_t farmConns = 0;
  std::uint64_t farmConnsExpected = 0;
  double farmCpuS = 0;
  std::optional<AllocCounts> allocs;     ///< heap allocations during the run
  std::optional<std::int64_t> timeWait;  ///< TIME_WAIT sockets it left on the probing side
  // By label: working proxies returned and in the corpus; what the farm
  // accepted, answered and closed for wrong bytes during the run.
  std::int64_t foundByLabel[kLabels] = {};
  std::int64_t expectedByLabel[kLabels] = {};
  bool farmCounted = false;
  std::uint64_t farmAccepted[kLabels] = {};
  std::uint64_t farmAnswered[kLabels] = {};
  std::uint64_t farmWrong[kLabels] = {};

  std::uint64_t farmWrongTotal() const { return farmWrong[0] + farmWrong[1] + farmWrong[2]; }
};

std::vector<std::int64_t> holdsOf(const std::vector<FarmProxy>& proxies, std::int64_t timeoutMs) {
  std::vector<std::int64_t> holds;
  holds.reserve(proxies.size());
  for (const FarmProxy& p : proxies) holds.push_back(holdMs(p, timeoutMs));
  return holds;
}

std::uint64_t acceptedTotal(const FarmStats& s) {
  std::uint64_t total = 0;
  for (const std::uint64_t n : s.accepted) total += n;
  return total;
}

bool works(const FarmProxy& p) {
  return p.kind == Behaviour::kDelay || p.kind == Behaviour::kAnswer;
}

std::int64_t countWorking(const std::vector<FarmProxy>& proxies) {
  return static_cast<std::int64_t>(std::count_if(proxies.begin(), proxies.end(), works));
}

// The farm's counters over one run, from snapshots before and after it.
void fillFarm(RunRow& row, const std::optional<FarmStats>& before,
              const std::optional<FarmStats>& after) {
  if (!before || !after) return;
  row.farmConns = acceptedTotal(*after) - acceptedTotal(*before);
  row.farmCpuS = static_cast<double>(after->cpuUs - before->cpuUs) / 1e6;
  row.farmCounted = true;
  for (int k = 0; k < kLabels; ++k) {
    row.farmAccepted[k] = after->acceptedByLabel[k] - before->acceptedByLabel[k];
    row.farmAnswered[k] = after->answeredByLabel[k] - before->answeredByLabel[k];
    row.farmWrong[k] = after->wrongBytes[k] - before->wrongBytes[k];
  }
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The stage's input: "ip:port label" lines.
void writeList(const fs::path& file, const std::vector<FarmProxy>& proxies) {
  std::ofstream out(file);
  for (const FarmProxy& p : proxies) out << p.endpoint() << ' ' << labelName(p.label) << '\n';
}

void fillSimulation(RunRow& row, const std::vector<FarmProxy>& proxies, const Options& opt) {
  const std::vector<std::int64_t> holds = holdsOf(proxies, opt.timeoutMs);
  row.probes = static_cast<std::int64_t>(proxies.size());
  row.boundMs = looseBoundMs(holds, row.slots);
  row.simMs = meanShuffledFifoMs(holds, row.slots, opt.shuffles, opt.seed ^ 0x5eedu);
  row.expected = countWorking(proxies);
  for (const FarmProxy& p : proxies) {
    if (works(p)) ++row.expectedByLabel[static_cast<int>(p.label)];
  }
}

// ---------------------------------------------------------------------------
// The curl baseline: one curl process per proxy, `curlParallel` at a time.

struct CurlOutcome {
  std::int64_t lines = 0;
  std::int64_t agree[kBehaviours] = {};
  std::int64_t total[kBehaviours] = {};
  std::int64_t agreeByLabel[kLabels] = {};
  std::int64_t totalByLabel[kLabels] = {};
  std::int64_t foundByLabel[kLabels] = {};  ///< of the working proxies, those curl agrees on
  std::optional<double> delayOvershootMs;   ///< median of curl's time minus the told delay
};

// Each curl gets the arguments of one proxy (curlProxyArgs) from xargs.
constexpr int kCurlArgsPerProxy = 4;

std::vector<std::string> curlCommand(const Options& opt) {
  char maxTime[32];
  std::snprintf(maxTime, sizeof maxTime, "%.3f", static_cast<double>(opt.timeoutMs) / 1000.0);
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
          maxTime,
          "--socks5-basic",
          "http://httpbin.org/ip"};
}

// The result line's format, then the proxy in the way its label asks for:
// SOCKS4 with the echo host resolved by curl, SOCKS5 resolved by the proxy.
std::vector<std::string> curlProxyArgs(const FarmProxy& p) {
  std::vector<std::string> args = {"-w",
                                   p.endpoint() + " %{http_code} %{exitcode} %{time_total}\\n"};
  switch (p.label) {
    case Label::kHttp:
      args.insert(args.end(), {"-x", "http://" + p.endpoint()});
      break;
    case Label::kSocks4:
      args.insert(args.end(), {"--socks4", p.endpoint()});
      break;
    case Label::kSocks5:
      args.insert(args.end(), {"--socks5-hostname", p.endpoint()});
      break;
  }
  return args;
}

void writeCurlInput(const fs::path& file, const std::vector<FarmProxy>& sample) {
  std::ofstream out(file, std::ios::binary);
  for (const FarmProxy& p : sample) {
    for (const std::string& arg : curlProxyArgs(p)) out << arg << '\0';
  }
}

CurlOutcome readCurlOutcome(const fs::path& file, const std::vector<FarmProxy>& sample,
                            const Options& opt) {
  std::unordered_map<std::string, const FarmProxy*> byEndpoint;
  CurlOutcome outcome;
  for (const FarmProxy& p : sample) {
    byEndpoint.emplace(p.endpoint(), &p);
    ++outcome.total[static_cast<int>(p.kind)];
    ++outcome.totalByLabel[static_cast<int>(p.label)];
  }
  std::vector<double> overshoot;
  std::ifstream in(file);
  std::string endpoint;
  std::string code;
  int exitCode = 0;
  double time = 0;
  for (std::size_t i = 0; i < sample.size() * 2 && in >> endpoint >> code >> exitCode >> time;
       ++i) {
    ++outcome.lines;
    const auto it = byEndpoint.find(endpoint);
    if (it == byEndpoint.end()) continue;
    const FarmProxy& p = *it->second;
    const double ms = time * 1000;
    const auto timeout = static_cast<double>(opt.timeoutMs);
    bool ok = false;
    switch (p.kind) {
      case Behaviour::kSilent:
        ok = exitCode == 28 && ms >= timeout * 0.95;
        break;
      case Behaviour::kRefuse:
        ok = exitCode == 7 && code == "000";
        break;
      case Behaviour::kDelay:
        ok = exitCode == 0 && code == "200" && ms >= static_cast<double>(p.delayMs) - 2;
        if (ok) overshoot.push_back(ms - static_cast<double>(p.delayMs));
        break;
      case Behaviour::kAnswer:
        ok = exitCode == 0 && code == "200";
        break;
    }
    if (ok) {
      ++outcome.agree[static_cast<int>(p.kind)];
      ++outcome.agreeByLabel[static_cast<int>(p.label)];
      if (works(p)) ++outcome.foundByLabel[static_cast<int>(p.label)];
    }
  }
  outcome.delayOvershootMs = median(std::move(overshoot));
  return outcome;
}

struct CurlRun {
  double wallMs = 0;
  double cpuS = 0;
  std::int64_t maxRssKb = 0;
  CurlOutcome outcome;
};

std::optional<CurlRun> runCurlBaseline(const std::vector<FarmProxy>& sample, const fs::path& dir,
                                       const Options& opt, Clock::duration limit) {
  const fs::path input = dir / "curl_input.txt";
  const fs::path output = dir / "curl_output.txt";
  writeCurlInput(input, sample);
  const std::vector<std::string> command = curlCommand(opt);
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1) ::_exit(126);
    // Nothing from the environment may route around the farm.
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;

  // Past the limit only xargs is ended: the curls it started end on their
  // own within their --max-time.
  const std::optional<ChildEnd> ended = waitChild(pid, start + limit, std::chrono::milliseconds(5));
  if (!ended) {
    std::fprintf(stderr, "bench: the curl baseline ran past %.0f s and was ended\n",
                 seconds(limit));
    return std::nullopt;
  }
  const int status = ended->status;
  const rusage& usage = ended->usage;
  const auto end = ended->at;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "bench: could not run xargs and curl (status %d)\n", status);
    return std::nullopt;
  }
  CurlRun run;
  run.wallMs = seconds(end - start) * 1000;
  run.cpuS = cpuSeconds(usage);
  run.maxRssKb = usage.ru_maxrss;
  run.outcome = readCurlOutcome(output, sample, opt);
  return run;
}

// ---------------------------------------------------------------------------

struct StageCheck {
  std::int64_t found = 0;
  std::int64_t wrong = 0;
  std::int64_t foundByLabel[kLabels] = {};
  std::optional<double> latencyErrMs;
};

StageCheck readReturned(const fs::path& file, const std::vector<FarmProxy>& corpus) {
  ReturnedTally tally(corpus);
  StageCheck check;
  std::vector<double> errors;
  std::ifstream in(file);
  std::string endpoint;
  std::int64_t speed = 0;
  for (std::size_t i = 0; i < corpus.size() * 2 && in >> endpoint >> speed; ++i) {
    // A proxy returned twice counts once as found and once as wrong.
    const FarmProxy* p = tally.add(endpoint);
    if (p != nullptr) ++check.foundByLabel[static_cast<int>(p->label)];
    if (p != nullptr && p->kind == Behaviour::kDelay) {
      errors.push_back(static_cast<double>(speed - p->delayMs));
    }
  }
  check.found = tally.foundCount;
  check.wrong = tally.wrongCount;
  check.latencyErrMs = median(std::move(errors));
  return check;
}

std::string mixText(const std::vector<FarmProxy>& proxies) {
  std::int64_t counts[kBehaviours] = {};
  std::int64_t labels[kLabels] = {};
  for (const FarmProxy& p : proxies) {
    ++counts[static_cast<int>(p.kind)];
    ++labels[static_cast<int>(p.label)];
  }
  std::string text;
  for (int k = 0; k < kBehaviours; ++k) {
    if (!text.empty()) text += ", ";
    text += std::to_string(counts[k]) + " " + behaviourName(static_cast<Behaviour>(k));
  }
  for (int k = 0; k < kLabels; ++k) {
    text +=
        (k == 0 ? "; " : ", ") + std::to_string(labels[k]) + " " + labelName(static_cast<Label>(k));
  }
  return text;
}

// "a/b/c", one figure per label.
template <typename T>
std::string perLabel(const T (&values)[kLabels]) {
  return std::to_string(values[0]) + "/" + std::to_string(values[1]) + "/" +
         std::to_string(values[2]);
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double perThousand(double cpuS, std::int64_t probes) {
  return probes > 0 ? cpuS * 1000.0 / static_cast<double>(probes) : 0;
}

// 20 MB and 4 KB a slot: 60 MB at 10,000 slots.
double rssGoalMb(std::int64_t slots) { return 20.0 + 4.0 * static_cast<double>(slots) / 1024.0; }

void printTable(const std::vector<RunRow>& rows, const std::optional<RunRow>& curl) {
  const double curlPerK = curl && curl->measured ? perThousand(curl->cpuS, curl->probes) : 0;
  std::printf(
      "\n%-14s %6s %6s %8s %8s %8s %9s %10s %9s %9s %8s %8s %12s %8s %11s %8s %7s %7s %6s\n", "run",
      "slots", "probes", "bound s", "sim s", "meas s", "meas/sim", "meas/bound", "CPU s/1k",
      "curl/run", "RSS MB", "goal MB", "found/expect", "latErr", "farm conns", "farm CPU", "new+uv",
      "curl", "TW");
  auto printRow = [&](const RunRow& r) {
    std::string wall = "-", vsSim = "-", vsBound = "-", perK = "-", vsCurl = "-", rss = "-";
    if (r.measured) {
      wall = fixed(r.wallMs / 1000, 2);
      vsSim = r.simMs > 0 ? fixed(r.wallMs / r.simMs, 3) : "-";
      vsBound = r.boundMs > 0 ? fixed(r.wallMs / r.boundMs, 3) : "-";
      const double pk = perThousand(r.cpuS, r.probes);
      perK = fixed(pk, 3);
      vsCurl = pk > 0 && curlPerK > 0 ? fixed(curlPerK / pk, 1) : "-";
      rss = fixed(static_cast<double>(r.rssKb) / 1024.0, 1) + r.rssNote;
    }
    const std::string goal = r.name == "checkProxies" ? fixed(rssGoalMb(r.slots), 1) : "-";
    std::string ours = "-", curlAllocs = "-", tw = "-";
    if (r.measured && r.allocs && r.probes > 0) {
      ours = fixed(static_cast<double>(r.allocs->ours) / static_cast<double>(r.probes), 1);
      curlAllocs = fixed(static_cast<double>(r.allocs->curl) / static_cast<double>(r.probes), 1);
    }
    if (r.timeWait) tw = std::to_string(*r.timeWait);
    std::printf(
        "%-14s %6lld %6lld %8.2f %8.2f %8s %9s %10s %9s %9s %8s %8s %12s %8s %11s %8s %7s %7s "
        "%6s\n",
        r.name.c_str(), static_cast<long long>(r.slots), static_cast<long long>(r.probes),
        r.boundMs / 1000, r.simMs / 1000, wall.c_str(), vsSim.c_str(), vsBound.c_str(),
        perK.c_str(), vsCurl.c_str(), rss.c_str(), goal.c_str(),
        (std::to_string(r.found) + "/" + std::to_string(r.expected) +
         (r.wrong > 0 ? " +" + std::to_string(r.wrong) + "?" : ""))
            .c_str(),
        r.latencyErrMs ? fixed(*r.latencyErrMs, 0).c_str() : "-",
        (std::to_string(r.farmConns) + "/" + std::to_string(r.farmConnsExpected)).c_str(),
        fixed(r.farmCpuS, 2).c_str(), ours.c_str(), curlAllocs.c_str(), tw.c_str());
  };
  for (const RunRow& r : rows) printRow(r);
  if (curl) printRow(*curl);

  // The same runs by label: what each returned, and what the farm saw.
  std::printf("\nby label (http/socks4/socks5):\n%-14s %6s %14s %14s %14s %20s %20s %12s\n", "run",
              "slots", "found http", "found socks4", "found socks5", "farm accepted",
              "farm answered", "wrong bytes");
  auto printLabels = [&](const RunRow& r) {
    std::string found[kLabels];
    for (int k = 0; k < kLabels; ++k) {
      found[k] = std::to_string(r.foundByLabel[k]) + "/" + std::to_string(r.expectedByLabel[k]);
    }
    std::printf("%-14s %6lld %14s %14s %14s %20s %20s %12s\n", r.name.c_str(),
                static_cast<long long>(r.slots), found[0].c_str(), found[1].c_str(),
                found[2].c_str(), r.farmCounted ? perLabel(r.farmAccepted).c_str() : "-",
                r.farmCounted ? perLabel(r.farmAnswered).c_str() : "-",
                r.farmCounted ? perLabel(r.farmWrong).c_str() : "-");
  };
  for (const RunRow& r : rows) printLabels(r);
  if (curl) printLabels(*curl);
}

void printGoals(const std::vector<RunRow>& rows, const std::optional<RunRow>& curl) {
  const double curlPerK = curl && curl->measured ? perThousand(curl->cpuS, curl->probes) : 0;
  auto verdict = [](bool ok) { return ok ? "ok  " : "MISS"; };
  std::printf(
      "\ngoals, per stage run (a MISS is a figure to look at, not a failure of the bench):\n");
  for (const RunRow& r : rows) {
    if (r.name != "checkProxies") continue;
    if (!r.measured) {
      std::printf("  %6lld slots: not measured\n", static_cast<long long>(r.slots));
      continue;
    }
    const double pk = perThousand(r.cpuS, r.probes);
    const double cpuRatio = pk > 0 ? curlPerK / pk : 0;
    const double rssMb = static_cast<double>(r.rssKb) / 1024.0;
    // Time and CPU of a run that skipped proxies, or spoke a protocol
    // wrongly, say nothing about the pool.
    if (r.farmConns < r.farmConnsExpected || r.found != r.expected || r.wrong > 0 ||
        r.farmWrongTotal() > 0) {
      std::printf(
          "  %6lld slots: no verdict: the stage connected to %llu of %llu accepting proxies"
          " and returned %lld of %lld working (+%lld wrong); wrong bytes (http/socks4/socks5)"
          " %s\n",
          static_cast<long long>(r.slots), static_cast<unsigned long long>(r.farmConns),
          static_cast<unsigned long long>(r.farmConnsExpected), static_cast<long long>(r.found),
          static_cast<long long>(r.expected), static_cast<long long>(r.wrong),
          perLabel(r.farmWrong).c_str());
      continue;
    }
    // At 10,000 slots and more two cores cannot reach the simulated
    // schedule: the goal there is looser.
    const double simGoal = r.slots >= 10000 ? 1.3 : 1.03;
    const double msPerProbe = pk;  // CPU seconds per 1,000 probes = ms per probe
    const auto peer = std::find_if(rows.begin(), rows.end(), [&](const RunRow& o) {
      return o.name == "proxycheck" && o.slots == r.slots && o.measured;
    });
    const double peerMs = peer != rows.end() ? perThousand(peer->cpuS, peer->probes) : 0;
    const bool cpuOk = msPerProbe <= 0.08 && (peerMs <= 0 || msPerProbe <= peerMs);
    std::printf(
        "  %6lld slots: makespan %s %.3f x simulated FIFO (<= %.2f)   CPU %s %.3f ms per probe"
        " (<= 0.08 and <= proxycheck's %s), %.1f x less than curl   RSS %s %.1f of %.1f MB"
        "   TIME_WAIT %s %lld\n",
        static_cast<long long>(r.slots), verdict(r.wallMs <= simGoal * r.simMs), r.wallMs / r.simMs,
        simGoal, verdict(cpuOk), msPerProbe, peerMs > 0 ? fixed(peerMs, 3).c_str() : "-", cpuRatio,
        verdict(rssMb <= rssGoalMb(r.slots)), rssMb, rssGoalMb(r.slots),
        verdict(r.timeWait && *r.timeWait * 100 <= r.probes),
        static_cast<long long>(r.timeWait.value_or(-1)));
  }
}

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "zulproxy-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (name == "--socks") {
      const auto percent = parseCount(value);
      if (std::strcmp(value, "0") == 0) {
        opt.socksPercent = 0;
      } else if (percent && *percent <= 50) {
        opt.socksPercent = *percent;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (name == "--peer" || name == "--trace") {
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return std::nullopt;
      (name == "--peer" ? opt.peer : opt.trace) = value[0] == '1';
      continue;
    }
    std::optional<std::int64_t> n = parseCount(value);
    if (name == "--sizes") {
      const auto sizes = parseSizes(value);
      if (!sizes) return std::nullopt;
      opt.sizes = *sizes;
      continue;
    }
    if (!n) return std::nullopt;
    if (name == "--proxies") {
      opt.proxies = *n;
    } else if (name == "--timeout") {
      opt.timeoutMs = *n;
    } else if (name == "--curl-sample") {
      opt.curlSample = *n;
    } else if (name == "--curl-parallel") {
      opt.curlParallel = *n;
    } else if (name == "--shuffles") {
      opt.shuffles = static_cast<int>(std::min<std::int64_t>(*n, 100));
    } else if (name == "--seed") {
      opt.seed = static_cast<std::uint64_t>(*n);
    } else if (name == "--count-proxies") {
      opt.countProxies = *n;
    } else if (name == "--count-slots") {
      opt.countSlots = *n;
    } else {
      return std::nullopt;
    }
  }
  return opt;
}

int runBench(const Options& opt) {
  raiseFileLimit();
  char exeBuf[4096];
  const ssize_t exeLen = ::readlink("/proc/self/exe", exeBuf, sizeof exeBuf - 1);
  if (exeLen <= 0) return 1;
  const std::string exe(exeBuf, static_cast<std::size_t>(exeLen));

  FarmListeners listeners = openListeners(kListenPorts, kFirstListenPort, kLastListenPort);
  const std::vector<std::uint16_t> closed =
      findClosedPorts(kClosedPorts, kFirstClosedPort, kLastClosedPort);
  CorpusMix mix = CorpusMix::standard(opt.proxies);
  mix.socksPercent = opt.socksPercent;
  const std::vector<FarmProxy> corpus = makeCorpus(mix, listeners.ports, closed, opt.seed);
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
  const std::optional<std::string> echoAddress = net::resolveIPv4(kEchoHost);
  in_addr echo{};
  if (echoAddress && ::inet_pton(AF_INET, echoAddress->c_str(), &echo) == 1) {
    rules.address = ntohl(echo.s_addr);
  }

  // Forked before anything starts a thread. Generous lifetime: it is ended
  // by its PID long before.
  std::optional<FarmProcess> farm =
      FarmProcess::start(corpus, listeners, std::chrono::minutes(30), rules);
  if (!farm) {
    std::fprintf(stderr, "bench: could not start the farm\n");
    return 1;
  }
  TempTree temp;
  if (temp.path().empty()) return 1;
  const fs::path listFile = temp.path() / "proxies.txt";
  writeList(listFile, corpus);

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
      static_cast<int>(farm->pid()), listeners.ports.size(), listeners.ports.front(),
      listeners.ports.back(), closed.size(), closed.front(), closed.back());
  if (rules.address) {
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
  const std::string peerTarget = echoAddress.value_or("127.0.0.1");
  std::printf(
      "holds for the simulation: silent = time-out, delayed = its delay, refuse and "
      "answer = 0; simulated FIFO = mean of %d shuffles\n",
      opt.shuffles);

  // The baseline first: it also shows the farm does what it was told.
  const auto sampleSize =
      static_cast<std::size_t>(std::min<std::int64_t>(opt.curlSample, opt.proxies));
  const std::vector<FarmProxy> sample(corpus.begin(),
                                      corpus.begin() + static_cast<std::ptrdiff_t>(sampleSize));
  std::optional<RunRow> curlRow;
  {
    RunRow row;
    row.name = "xargs curl";
    row.slots = opt.curlParallel;
    fillSimulation(row, sample, opt);
    std::string shown;
    for (const std::string& arg : curlCommand(opt)) shown += (shown.empty() ? "" : " ") + arg;
    std::printf(
        "curl baseline: the first %zu proxies of the list (%s), scaled per probe:\n  %s\n"
        "  with, per proxy: -w 'IP:PORT %%{http_code} %%{exitcode} %%{time_total}\\n' and "
        "-x http://IP:PORT, --socks4 IP:PORT or --socks5-hostname IP:PORT by its label\n",
        sample.size(), mixText(sample).c_str(), shown.c_str());
    progress("running the curl baseline");
    const auto before = farm->stats();
    const auto limit = std::chrono::seconds(60) +
                       std::chrono::milliseconds(
                           static_cast<std::int64_t>(row.simMs * 3 + 100.0 * double(sampleSize)));
    const auto waitingBefore = timeWaitTowardFarm();
    const auto run = runCurlBaseline(sample, temp.path(), opt, limit);
    const auto after = farm->stats();
    row.timeWait = timeWaitLeft(waitingBefore);
    if (run) {
      row.measured = true;
      row.wallMs = run->wallMs;
      row.cpuS = run->cpuS;
      row.rssKb = run->maxRssKb;
      row.rssNote = "*";
      std::int64_t agreeAll = 0;
      std::string detail;
      for (int k = 0; k < kBehaviours; ++k) {
        agreeAll += run->outcome.agree[k];
        detail += std::string(detail.empty() ? "" : ", ") +
                  behaviourName(static_cast<Behaviour>(k)) + " " +
                  std::to_string(run->outcome.agree[k]) + "/" +
                  std::to_string(run->outcome.total[k]);
      }
      for (int k = 0; k < kLabels; ++k) {
        detail += std::string(k == 0 ? "; " : ", ") + labelName(static_cast<Label>(k)) + " " +
                  std::to_string(run->outcome.agreeByLabel[k]) + "/" +
                  std::to_string(run->outcome.totalByLabel[k]);
        row.foundByLabel[k] = run->outcome.foundByLabel[k];
      }
      row.found = run->outcome.agree[static_cast<int>(Behaviour::kDelay)] +
                  run->outcome.agree[static_cast<int>(Behaviour::kAnswer)];
      row.latencyErrMs = run->outcome.delayOvershootMs;
      std::printf(
          "  curl agrees with the farm's plan on %lld of %zu proxies (%s; %lld result "
          "lines); delayed answers %s ms after the told delay (median)\n",
          static_cast<long long>(agreeAll), sample.size(), detail.c_str(),
          static_cast<long long>(run->outcome.lines),
          run->outcome.delayOvershootMs ? fixed(*run->outcome.delayOvershootMs, 1).c_str() : "-");
    }
    fillFarm(row, before, after);
    row.farmConnsExpected =
        static_cast<std::uint64_t>(row.probes) -
        static_cast<std::uint64_t>(std::count_if(sample.begin(), sample.end(), [](const auto& p) {
          return p.kind == Behaviour::kRefuse;
        }));
    curlRow = row;
  }

  const bool peer = opt.peer && onPath("proxycheck");
  const bool trace = opt.trace && onPath("strace");
  std::vector<RunRow> rows;
  for (const std::int64_t slots : opt.sizes) {
    RunRow row;
    row.name = "checkProxies";
    row.slots = slots;
    fillSimulation(row, corpus, opt);
    row.farmConnsExpected = static_cast<std::uint64_t>(mix.total() - mix.refuse);
    const fs::path dir = temp.path() / ("stage-" + std::to_string(slots));
    std::error_code ec;
    fs::create_directory(dir, ec);
    progress("running checkProxies at " + std::to_string(slots) + " slots");
    const auto before = farm->stats();
    const auto limit = std::chrono::seconds(60) +
                       std::chrono::milliseconds(static_cast<std::int64_t>(row.simMs * 3));
    const auto waitingBefore = timeWaitTowardFarm();
    const auto result = runStageChild(exe, listFile, dir, opt, slots, limit);
    const auto after = farm->stats();
    row.timeWait = timeWaitLeft(waitingBefore);
    if (result) {
      row.measured = true;
      row.wallMs = result->wallMs;
      row.cpuS = result->cpuS;
      row.rssKb = result->hwmKb;
      if (result->allocs.ours > 0) row.allocs = result->allocs;
      const StageCheck check = readReturned(dir / "bench_returned.txt", corpus);
      row.found = check.found;
      row.wrong = check.wrong;
      row.latencyErrMs = check.latencyErrMs;
      std::copy(std::begin(check.foundByLabel), std::end(check.foundByLabel), row.foundByLabel);
    }
    fillFarm(row, before, after);
    rows.push_back(row);
    fs::remove_all(dir, ec);

    // The peer right after, on the same farm at the same size.
    if (!peer) continue;
    RunRow peerRow = row;
    peerRow.name = "proxycheck";
    peerRow.measured = false;
    peerRow.allocs.reset();
    peerRow.latencyErrMs.reset();
    peerRow.found = peerRow.wrong = 0;
    std::fill(std::begin(peerRow.foundByLabel), std::end(peerRow.foundByLabel), 0);
    fs::create_directory(dir, ec);
    progress("running proxycheck at " + std::to_string(slots) + " connections");
    const auto peerBefore = farm->stats();
    const auto peerWaitingBefore = timeWaitTowardFarm();
    const auto peerRun = runPeer(corpus, dir, opt, slots, limit, peerTarget);
    const auto peerAfter = farm->stats();
    peerRow.timeWait = timeWaitLeft(peerWaitingBefore);
    if (peerRun) {
      peerRow.measured = true;
      peerRow.wallMs = peerRun->wallMs;
      peerRow.cpuS = peerRun->cpuS;
      peerRow.rssKb = peerRun->maxRssKb;
      peerRow.found = peerRun->found;
      peerRow.wrong = peerRun->wrong;
      std::copy(std::begin(peerRun->foundByLabel), std::end(peerRun->foundByLabel),
                peerRow.foundByLabel);
    }
    fillFarm(peerRow, peerBefore, peerAfter);
    rows.push_back(peerRow);
    fs::remove_all(dir, ec);
  }

  // System calls, counted on a part of the list under strace, which slows
  // every call: the counts hold, the times do not.
  std::string stageCalls;
  std::string peerCalls;
  const auto countSize =
      static_cast<std::size_t>(std::min<std::int64_t>(opt.countProxies, opt.proxies));
  if (trace) {
    const std::vector<FarmProxy> part(corpus.begin(),
                                      corpus.begin() + static_cast<std::ptrdiff_t>(countSize));
    const fs::path partFile = temp.path() / "count_proxies.txt";
    writeList(partFile, part);
    const fs::path dir = temp.path() / "count";
    std::error_code ec;
    fs::create_directory(dir, ec);
    const fs::path log = temp.path() / "stage.strace";
    progress("counting the stage's system calls under strace (" + std::to_string(countSize) +
             " proxies, " + std::to_string(opt.countSlots) + " slots)");
    const auto limit = std::chrono::seconds(120) + std::chrono::milliseconds(opt.timeoutMs * 20);
    if (runStageChild(exe, partFile, dir, opt, opt.countSlots, limit, &log)) {
      const SyscallTally t = tallyTrace(log, true);
      const StageCheck check = readReturned(dir / "bench_returned.txt", part);
      stageCalls =
          t.complete ? tallyText(t, static_cast<std::int64_t>(countSize)) + "; found " +
                           std::to_string(check.found) + "/" + std::to_string(countWorking(part)) +
                           (check.wrong > 0 ? " +" + std::to_string(check.wrong) + "?" : "")
                     : "the trace is incomplete";
    }
    fs::remove(log, ec);
    if (peer) {
      progress("counting proxycheck's system calls under strace");
      const fs::path peerLog = temp.path() / "peer.strace";
      if (const auto run = runPeer(part, dir, opt, opt.countSlots, limit, peerTarget, &peerLog)) {
        const SyscallTally t = tallyTrace(peerLog, false);
        peerCalls = t.complete
                        ? tallyText(t, static_cast<std::int64_t>(countSize)) + "; found " +
                              std::to_string(run->found) + "/" + std::to_string(countWorking(part))
                        : "the trace is empty";
      }
      fs::remove(peerLog, ec);
    }
    fs::remove_all(dir, ec);
  }

  const std::optional<FarmStats> last = farm->stop();
  printTable(rows, curlRow);
  if (trace) {
    std::printf(
        "\nsystem calls over the whole stage, strace -f, the first %zu proxies at %lld slots:\n",
        countSize, static_cast<long long>(opt.countSlots));
    std::printf("  checkProxies: %s\n", stageCalls.empty() ? "-" : stageCalls.c_str());
    if (peer) std::printf("  proxycheck:   %s\n", peerCalls.empty() ? "-" : peerCalls.c_str());
  }
  std::printf(
      "\nbound = max(sum of holds / slots, longest hold); sim = zero-overhead FIFO pool on the "
      "same "
      "corpus; meas = wall time of the call (curl: of xargs)\n"
      "CPU s/1k = user+sys seconds per 1,000 probes (stage: its own process around the call; curl: "
      "xargs and every curl)\n"
      "curl/run = curl's CPU per probe over this run's; RSS = peak of the stage's process (VmHWM; "
      "curl*: its largest single process); goal = 20 MB + 4 KB x slots\n"
      "found/expect = working proxies returned / answering in the corpus (+N? = returned but not "
      "answering); latErr = median reported latency minus told delay, ms (curl: time_total)\n"
      "farm conns = connections the farm accepted during the run / proxies that accept\n"
      "new+uv, curl = heap allocations per probe: operator new and libuv's; libcurl's\n"
      "TW = sockets left in TIME_WAIT on the probing side by the run (/proc/net/tcp)\n"
      "proxycheck = the C peer, each proxy over its label's protocol (HTTP CONNECT, SOCKS4, "
      "SOCKS5 by address), time-out rounded up to whole seconds\n"
      "by label: found = working proxies returned / in the corpus; farm accepted, answered = "
      "connections and echo answers; wrong bytes = connections the farm closed for a byte the "
      "protocol does not allow\n");
  if (last) {
    std::printf(
        "farm totals: %llu accepted (silent %llu, delayed %llu, answer %llu), %llu answered, "
        "%llu unknown, %llu errors, peak %llu open, %.2f CPU s\n",
        static_cast<unsigned long long>(acceptedTotal(*last)),
        static_cast<unsigned long long>(last->accepted[0]),
        static_cast<unsigned long long>(last->accepted[2]),
        static_cast<unsigned long long>(last->accepted[3]),
        static_cast<unsigned long long>(last->answered),
        static_cast<unsigned long long>(last->unknown),
        static_cast<unsigned long long>(last->errors),
        static_cast<unsigned long long>(last->peakOpen), static_cast<double>(last->cpuUs) / 1e6);
    std::printf(
        "  by label (http/socks4/socks5): %s accepted, %s answered, %s closed for wrong bytes\n",
        perLabel(last->acceptedByLabel).c_str(), perLabel(last->answeredByLabel).c_str(),
        perLabel(last->wrongBytes).c_str());
  } else {
    std::printf("farm totals: the farm did not report at the end\n");
  }
  printGoals(rows, curlRow);
  return 0;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  using namespace zulproxy::bench;
  if (argc == 6 && std::strcmp(argv[1], "--stage") == 0) {
    const auto timeout = parseCount(argv[4]);
    const auto slots = parseCount(argv[5]);
    if (!timeout || !slots) return 2;
    return stageChild(argv[2], argv[3], *timeout, *slots);
  }
  const std::optional<Options> opt = parseOptions(argc, argv);
  if (!opt) {
    usage();
    return 2;
  }
  return runBench(*opt);
}
