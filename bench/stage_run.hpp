#pragma once

// One run of a stage driver (zulproxy_stage, under wine or not, or the check
// bench's own child) in a folder of its own, over a farm's corpus.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.hpp"
#include "corpus.hpp"

namespace zulproxy::bench {

/// How the driver ended, its wall time with start-up, the figures it wrote
/// (the call's own wall time in ms first) and what it returned, counted
/// against the corpus.
struct StageRun {
  ChildEnd end;
  double wallMs = 0;
  std::vector<double> figures;
  ReturnedTally tally;
};

/// Runs `command` TIMEOUT_MS SLOTS in `dir` over `proxies` (written there
/// first), its output onto the benchmark's. Nothing, once standard error says
/// why, when it ran past `limit` (its whole process group ended when
/// `ownGroup`), failed, or wrote no figures; `name` says who in that line.
std::optional<StageRun> runStageDriver(std::vector<std::string> command,
                                       const std::filesystem::path& dir,
                                       std::span<const FarmProxy> proxies, std::int64_t timeoutMs,
                                       std::int64_t slots, Clock::duration limit,
                                       const std::string& name, bool ownGroup = false);

}  // namespace zulproxy::bench
