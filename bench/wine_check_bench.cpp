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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "proxy_farm.hpp"
#include "stage_run.hpp"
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
  std::int64_t seed = 20240601;
  std::int64_t serverPid = -1;
  std::vector<Run> runs;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  const auto addRun = [&](const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) return false;
    Run run{value.substr(0, eq), {}};
    std::stringstream in(value.substr(eq + 1));
    for (std::string word; in >> word;) run.command.push_back(word);
    opt.runs.push_back(run);
    return !run.command.empty();
  };
  const Flag flags[] = {
      {"--proxies", &opt.proxies, 10},
      {"--sizes", &opt.sizes},
      {"--timeout", &opt.timeoutMs},
      {"--seed", &opt.seed, 0},
      {"--server-pid", &opt.serverPid, 1, INT32_MAX},
      {"--run", addRun},
  };
  if (!parseFlags(argc, argv, flags)) return std::nullopt;
  if (opt.runs.empty()) {
    std::fprintf(stderr, "zulproxy_wine_check_bench: no --run NAME=COMMAND given\n");
    return std::nullopt;
  }
  return opt;
}

// User + system time of a process, in seconds; nullopt once it is gone.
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

int benchMain(const Options& opt) {
  CorpusMix mix = CorpusMix::standard(opt.proxies);
  // HTTP proxies only: the namespace of wine-check.sh has no name for the
  // echo host, which SOCKS4 probes need.
  mix.socksPercent = 0;
  std::optional<Farm> farm = startFarm(mix, static_cast<std::uint64_t>(opt.seed));
  if (!farm) return 1;
  const std::vector<FarmProxy>& corpus = farm->corpus;
  const testing::TempDir temp;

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
    const double simMs = meanShuffledFifoMs(holds, slots, 3, static_cast<std::uint64_t>(opt.seed));
    for (const Run& run : opt.runs) {
      const auto limit = std::chrono::seconds(60) +
                         std::chrono::milliseconds(static_cast<std::int64_t>(simMs * 4));
      progress(run.name + " at " + std::to_string(slots) + " slots");
      const fs::path dir = temp.path() / (run.name + "-" + std::to_string(slots));
      const std::optional<double> serverBefore = processCpu(opt.serverPid);
      // Past the limit the whole group goes: wine starts more than one process.
      const std::optional<StageRun> out =
          runStageDriver(run.command, dir, corpus, opt.timeoutMs, slots, limit, run.name, true);
      const std::optional<double> serverAfter = processCpu(opt.serverPid);
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!out) {
        std::printf("%-8s %6lld  failed\n", run.name.c_str(), static_cast<long long>(slots));
        continue;
      }
      // Working proxies not returned: answering at once, delayed, of them told 500 ms or more.
      std::int64_t missed[3] = {};
      for (const FarmProxy& p : corpus) {
        if (!works(p) || out->tally.found(p)) continue;
        ++missed[p.kind == Behaviour::kAnswer ? 0 : 1];
        if (p.kind == Behaviour::kDelay && p.delayMs >= 500) ++missed[2];
      }
      const double stageMs = out->figures[0];
      std::printf(
          "%-8s %6lld %8.2f %8.2f %8.2f %8.3f %8.2f %8.2f %4lld/%-5lld %6lld (%lld/%lld/%lld) "
          "%5lld\n",
          run.name.c_str(), static_cast<long long>(slots), simMs / 1000, out->wallMs / 1000,
          stageMs / 1000, stageMs / simMs, cpuSeconds(out->end.usage),
          serverBefore && serverAfter ? *serverAfter - *serverBefore : -1.0,
          static_cast<long long>(out->tally.foundCount), static_cast<long long>(working),
          static_cast<long long>(missed[0] + missed[1]), static_cast<long long>(missed[0]),
          static_cast<long long>(missed[1]), static_cast<long long>(missed[2]),
          static_cast<long long>(out->tally.wrongCount));
      std::fflush(stdout);
    }
  }
  const auto last = farm->process.stop();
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
  return opt ? zulproxy::bench::benchMain(*opt) : 2;
}
