// The checking stage of another build (the Windows one under wine, say)
// against the loopback proxy farm: which working proxies it counted dead,
// and its makespan next to a zero-overhead FIFO pool on the same corpus.
//
//   zulproxy_wine_check_bench [--proxies N] [--sizes A,B,...] [--timeout MS]
//       [--seed N] [--server-pid PID] --run NAME=COMMAND [--run NAME=COMMAND ...]
//
// Each COMMAND (split at spaces) is a zulproxy_stage, for example
// "wine build/windows-bench/bench/zulproxy_stage.exe"; it is run in a fresh
// folder holding proxies.txt, with the time-out and the slot count added as
// its arguments, once per size, the commands one after another. With
// --server-pid, the CPU time of that process (a wineserver) is measured
// around each run as well. See bench/README.md.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "corpus.hpp"
#include "proxy_farm.hpp"
#include "temp_dir.hpp"

namespace zulproxy::bench {
namespace {

namespace fs = std::filesystem;

struct Run {
  std::string name;
  std::vector<std::string> command;
};

struct Options {
  std::int64_t proxies = 20000;
  std::vector<std::int64_t> sizes = {500, 2000};
  std::int64_t timeoutMs = 1000;
  std::uint64_t seed = 20240601;
  pid_t serverPid = -1;
  std::vector<Run> runs;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--proxies") {
      opt.proxies = std::atoll(value.c_str());
    } else if (name == "--timeout") {
      opt.timeoutMs = std::atoll(value.c_str());
    } else if (name == "--seed") {
      opt.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--server-pid") {
      opt.serverPid = static_cast<pid_t>(std::atoi(value.c_str()));
    } else if (name == "--sizes") {
      opt.sizes.clear();
      std::stringstream in(value);
      std::string item;
      while (std::getline(in, item, ',') && opt.sizes.size() < 16) {
        opt.sizes.push_back(std::atoll(item.c_str()));
      }
    } else if (name == "--run") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return std::nullopt;
      Run run{value.substr(0, eq), {}};
      std::stringstream in(value.substr(eq + 1));
      std::string word;
      while (in >> word) run.command.push_back(word);
      if (run.command.empty()) return std::nullopt;
      opt.runs.push_back(run);
    } else {
      return std::nullopt;
    }
  }
  const bool sizesOk = !opt.sizes.empty() && std::all_of(opt.sizes.begin(), opt.sizes.end(),
                                                         [](std::int64_t s) { return s > 0; });
  if (opt.runs.empty() || !sizesOk || opt.proxies < 10 || opt.timeoutMs < 1) return std::nullopt;
  return opt;
}

// User + system time of a process, in seconds; nullopt once it is gone.
std::optional<double> processCpu(pid_t pid) {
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

struct Outcome {
  double wallMs = 0;       // around the whole command, start-up included
  double stageMs = -1;     // the stage's own figure around its call
  double cpuS = 0;         // the command's process tree
  double serverCpuS = -1;  // the --server-pid process
  std::int64_t found = 0, missedAnswer = 0, missedDelayed = 0, wrong = 0;
  std::int64_t missedDelayedOver500 = 0;  // of the missed delayed: told 500 ms or more
};

std::optional<Outcome> runOnce(const Run& run, const fs::path& dir,
                               const std::vector<FarmProxy>& corpus, const Options& opt,
                               std::int64_t slots, Clock::duration limit) {
  writeList(dir / "proxies.txt", corpus);
  std::vector<std::string> argv = run.command;
  argv.push_back(std::to_string(opt.timeoutMs));
  argv.push_back(std::to_string(slots));
  ChildSetup setup;
  setup.dir = dir;
  setup.outFd = 1;
  setup.quiet = false;
  setup.ownGroup = true;  // past the limit the whole group goes: wine starts more than one process

  Outcome out;
  const std::optional<double> serverBefore =
      opt.serverPid > 0 ? processCpu(opt.serverPid) : std::nullopt;
  const auto start = Clock::now();
  const std::optional<ChildEnd> ended = runChild(argv, setup, limit);
  if (!ended) {
    std::fprintf(stderr, "bench: %s at %lld slots ran past its limit and was ended\n",
                 run.name.c_str(), static_cast<long long>(slots));
    return std::nullopt;
  }
  out.wallMs = seconds(ended->at - start) * 1000;
  if (serverBefore) {
    if (const auto after = processCpu(opt.serverPid)) out.serverCpuS = *after - *serverBefore;
  }
  out.cpuS = cpuSeconds(ended->usage);
  if (!ended->exited(0)) {
    std::fprintf(stderr, "bench: %s at %lld slots failed (status %d)\n", run.name.c_str(),
                 static_cast<long long>(slots), ended->status);
    return std::nullopt;
  }
  std::ifstream(dir / "stage.txt") >> out.stageMs;

  ReturnedTally tally(corpus);
  tally.addFile(dir / "returned.txt");
  out.found = tally.foundCount;
  out.wrong = tally.wrongCount;
  for (const FarmProxy& p : corpus) {
    if (tally.found(p)) continue;
    if (p.kind == Behaviour::kAnswer) ++out.missedAnswer;
    if (p.kind == Behaviour::kDelay) {
      ++out.missedDelayed;
      if (p.delayMs >= 500) ++out.missedDelayedOver500;
    }
  }
  return out;
}

int benchMain(const Options& opt) {
  FarmListeners listeners = openListeners(32, 21000, 21999);
  const std::vector<std::uint16_t> closed = findClosedPorts(8, 23000, 23999);
  CorpusMix mix = CorpusMix::standard(opt.proxies);
  // HTTP proxies only: the namespace of wine-check.sh has no name for the
  // echo host, which SOCKS4 probes need.
  mix.socksPercent = 0;
  const std::vector<FarmProxy> corpus = makeCorpus(mix, listeners.ports, closed, opt.seed);
  if (listeners.ports.empty() || closed.empty() || corpus.empty()) {
    std::fprintf(stderr, "bench: could not lay out the farm\n");
    return 1;
  }
  std::optional<FarmProcess> farm = FarmProcess::start(corpus, listeners, std::chrono::minutes(30));
  if (!farm) return 1;
  std::error_code ec;
  const testing::TempDir tempDir;
  const fs::path& temp = tempDir.path();

  const std::vector<std::int64_t> holds = holdsOf(corpus, opt.timeoutMs);
  const std::int64_t working = mix.delayed + mix.answer;
  std::printf(
      "corpus: %zu proxies (%lld silent, %lld refuse, %lld delayed %lld-%lld ms, %lld answer), "
      "time-out %lld ms; %lld working\n",
      corpus.size(), static_cast<long long>(mix.silent), static_cast<long long>(mix.refuse),
      static_cast<long long>(mix.delayed), static_cast<long long>(mix.minDelayMs),
      static_cast<long long>(mix.maxDelayMs), static_cast<long long>(mix.answer),
      static_cast<long long>(opt.timeoutMs), static_cast<long long>(working));
  std::printf("%-8s %6s %8s %8s %8s %8s %8s %8s %10s %18s %5s\n", "run", "slots", "sim s", "wall s",
              "stage s", "stage/sim", "CPU s", "server s", "found", "dead (answer/delay>=500)",
              "wrong");
  for (const std::int64_t slots : opt.sizes) {
    const double simMs = meanShuffledFifoMs(holds, slots, 3, opt.seed);
    for (const Run& run : opt.runs) {
      const fs::path dir = temp / (run.name + "-" + std::to_string(slots));
      fs::create_directories(dir, ec);
      const auto limit = std::chrono::seconds(60) +
                         std::chrono::milliseconds(static_cast<std::int64_t>(simMs * 4));
      std::fprintf(stderr, "bench: %s at %lld slots...\n", run.name.c_str(),
                   static_cast<long long>(slots));
      const auto out = runOnce(run, dir, corpus, opt, slots, limit);
      fs::remove_all(dir, ec);
      if (!out) {
        std::printf("%-8s %6lld  failed\n", run.name.c_str(), static_cast<long long>(slots));
        continue;
      }
      const std::int64_t dead = out->missedAnswer + out->missedDelayed;
      std::printf(
          "%-8s %6lld %8.2f %8.2f %8.2f %8.3f %8.2f %8.2f %4lld/%-5lld %6lld (%lld/%lld/%lld) "
          "%5lld\n",
          run.name.c_str(), static_cast<long long>(slots), simMs / 1000, out->wallMs / 1000,
          out->stageMs / 1000, out->stageMs / simMs, out->cpuS, out->serverCpuS,
          static_cast<long long>(out->found), static_cast<long long>(working),
          static_cast<long long>(dead), static_cast<long long>(out->missedAnswer),
          static_cast<long long>(out->missedDelayed),
          static_cast<long long>(out->missedDelayedOver500), static_cast<long long>(out->wrong));
      std::fflush(stdout);
    }
  }
  const auto last = farm->stop();
  if (last) {
    std::printf("farm: %llu accepted, %llu answered, %llu errors, peak %llu open\n",
                static_cast<unsigned long long>(acceptedTotal(*last)),
                static_cast<unsigned long long>(last->answered),
                static_cast<unsigned long long>(last->errors),
                static_cast<unsigned long long>(last->peakOpen));
  }
  std::printf(
      "sim = zero-overhead FIFO pool; wall = the command, start-up included; stage = its "
      "call alone; CPU = the command's processes; server = the --server-pid process; "
      "dead = working proxies not returned (answering at once / delayed, of them told >= 500 "
      "ms)\n");
  return 0;
}

}  // namespace
}  // namespace zulproxy::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto opt = zulproxy::bench::parseOptions(argc, argv);
  if (!opt) {
    std::fprintf(stderr,
                 "usage: zulproxy_wine_check_bench [--proxies N] [--sizes A,B,...] [--timeout MS] "
                 "[--seed N] [--server-pid PID] --run NAME=COMMAND [--run NAME=COMMAND ...]\n");
    return 2;
  }
  return zulproxy::bench::benchMain(*opt);
}
