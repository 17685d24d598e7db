// One run, stage after stage.

#include "run/run_sequence.hpp"

#include <chrono>

#include "check/check_pool.hpp"
#include "console/banner.hpp"
#include "console/blocks.hpp"
#include "console/final_stats.hpp"
#include "console/prompts.hpp"
#include "console/text_format.hpp"
#include "results/save_proxies.hpp"
#include "scrape/scrape.hpp"
#include "state/run_state.hpp"

namespace zulproxy {

Stages programStages() { return Stages{scrapeProxies, checkProxies, saveProxies, printFinalStats}; }

namespace {

// The stages after the prompts; the exit status.
int runStages(Console& con, const Stages& stages, std::chrono::milliseconds timeout,
              const std::string& protocol, std::int64_t threads) {
  printSectionHeader(con, "SCRAPING", "Fetching proxies from 100+ sources...");
  startTime = std::chrono::steady_clock::now();
  const ScrapedProxies proxies = stages.scrape(con, protocol);
  // Ends the scraping progress line, which has no line end of its own.
  con.plain("\n");
  printBox(con,
           formatText("Scraped %lld unique proxies (duplicates removed)",
                      static_cast<long long>(proxies.size())),
           neonGreen);
  con.plain("\n");

  // Every file the run meant to write is whole.
  bool whole = true;
  if (proxies.empty()) {
    printBox(con, "No proxies found! Exiting...", neonRed);
  } else {
    printSectionHeader(con, "CHECKING", "Validating proxies...");
    checkStartTime = std::chrono::steady_clock::now();
    const CheckedProxies checked = stages.check(con, proxies, timeout, threads);
    const ProxyList& workingProxies = checked.working;
    const SavedFiles saved = stages.save(con, workingProxies, protocol);
    if (!checked.logged && !saved.allFileWhole) printUnsaved(con, workingProxies);
    whole = checked.logged && saved.everyFileWhole;
    stages.finalStats(con, static_cast<std::int64_t>(proxies.size()),
                      static_cast<std::int64_t>(workingProxies.size()));
  }
  return whole ? 0 : 1;
}

}  // namespace

int runSequence(Console& con, LineReader& in, const Stages& stages) {
  con.plain("\033[H\033[2J");
  printBanner(con);
  const std::chrono::milliseconds timeout = askForTimeout(con, in);
  const std::string protocol = askForProtocol(con, in);
  const std::int64_t threads = askForThreads(con, in);

  int status = 0;
  try {
    status = runStages(con, stages, timeout, protocol, threads);
  } catch (const FatalError& e) {
    // On a line of its own, whatever the stage had left unfinished.
    con.plain("\n");
    con.println(neonRed, std::string("  ✗ ") + e.what());
    status = 2;
  }
  waitForExit(con, in);
  return status;
}

}  // namespace zulproxy
