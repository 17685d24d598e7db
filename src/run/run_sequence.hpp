#pragma once

// The run sequence: prompts, scrape, check, save, final table, exit prompt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "check/check_pool.hpp"
#include "console/line_reader.hpp"
#include "console/style.hpp"
#include "results/save_proxies.hpp"
#include "state/proxy_info.hpp"
#include "state/result.hpp"
#include "state/scraped_proxies.hpp"

namespace zulproxy {

/// The stages the run sequence calls, replaceable so tests can drive every
/// path of the sequence without a network.
struct Stages {
  std::function<ScrapedProxies(Console&, std::string_view protocol)> scrape;
  std::function<CheckedProxies(Console&, const ScrapedProxies&, std::chrono::milliseconds timeout,
                               std::int64_t threads)>
      check;
  std::function<SavedFiles(Console&, const ProxyList&, std::string_view protocol)> save;
  std::function<void(Console&, std::int64_t total, std::int64_t working)> finalStats;
};

/// The program's own stages.
Stages programStages();

/// One whole run: clear the console, banner, the three settings, scraping,
/// then checking, saving and the final table when anything was found, and
/// last the exit prompt. Sets `startTime` and `checkStartTime`. When no
/// complete file holds the working proxies, they are printed after the
/// SAVED section. A `FatalError` from a stage ends the stages: it is said in
/// one red line before the exit prompt. Returns the exit status: 0 when
/// every file the run meant to write was written whole, 1 otherwise, 2 when
/// the run could not go on.
int runSequence(Console& con, LineReader& in, const Stages& stages);

}  // namespace zulproxy
