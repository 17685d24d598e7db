/*
 * Runs a stage driver as a child process and exchanges data with it through files in one folder.
 * The proxy list must be written before the launch, and the results are read only after exit code
 * 0, figures first and then the returned proxies, which are tallied against the same corpus.
 */
#include "stage_run.hpp"

#include <cstdio>
#include <fstream>

#include "stage_io.hpp"

namespace zulproxy::bench {

std::optional<StageRun> runStageDriver(std::vector<std::string> command,
                                       const std::filesystem::path& dir,
                                       std::span<const FarmProxy> proxies, std::int64_t timeoutMs,
                                       std::int64_t slots, Clock::duration limit,
                                       const std::string& name, bool ownGroup) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  writeList(dir / kProxiesFile, proxies);
  // The command is a by-value copy, so the two arguments added here do not pile up in the caller's
  // vector over repeated runs.
  command.push_back(std::to_string(timeoutMs));
  command.push_back(std::to_string(slots));
  ChildSetup setup;
  setup.dir = dir;
  setup.outFd = 1;
  setup.errors = ErrorsTo::kInherit;
  setup.ownGroup = ownGroup;
  const auto start = Clock::now();
  const std::optional<ChildEnd> ended = runChild(command, setup, limit);
  const long long at = static_cast<long long>(slots);
  if (!ended) {
    std::fprintf(stderr, "bench: %s at %lld slots ran past %.0f s and was ended\n", name.c_str(),
                 at, seconds(limit));
    return std::nullopt;
  }
  if (!ended->exited(0)) {
    std::fprintf(stderr, "bench: %s at %lld slots failed (status %d)\n", name.c_str(), at,
                 ended->status);
    return std::nullopt;
  }
  StageRun run{*ended, seconds(ended->at - start) * 1000, {}, ReturnedTally(proxies)};
  std::ifstream figures(dir / kFiguresFile);
  // Reading stops at the first text that is not a number, or after 16 values, which bounds what a
  // faulty file can add.
  for (double value = 0; run.figures.size() < 16 && figures >> value;) run.figures.push_back(value);
  if (run.figures.empty()) {
    std::fprintf(stderr, "bench: %s at %lld slots wrote no figures\n", name.c_str(), at);
    return std::nullopt;
  }
  run.tally.addFile(dir / kReturnedFile);
  return run;
}

}  // namespace zulproxy::bench
