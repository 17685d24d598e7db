// The scraping stage: downloads scanned as they complete.

#include "scrape/scrape.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "net/fetch_all.hpp"
#include "scrape/extract.hpp"
#include "scrape/source_table.hpp"
#include "state/run_state.hpp"

namespace zulproxy {

namespace {

constexpr std::int64_t kProgressStep = 500;

}  // namespace

void printScrapeProgress(Console& con, std::int64_t count) {
  con.plain("\033[2K\r");
  con.print(neonCyan, "  ⟳ Scraped: ");
  con.printf(neonWhite, "%lld unique proxies", static_cast<long long>(count));
}

ProxyList scrapeProxies(Console& con, std::string_view protocol) {
  ScrapeSettings settings;
  settings.sources.assign(proxyAPIs.begin(), proxyAPIs.end());
  return scrapeProxiesWith(con, protocol, settings);
}

ProxyList scrapeProxiesWith(Console& con, std::string_view protocol,
                            const ScrapeSettings& settings) {
  std::vector<std::string> chosen;
  for (const std::string& url : settings.sources) {
    if (sourceChosen(url, protocol)) chosen.push_back(url);
  }

  net::FetchSettings fetch;
  fetch.timeLimit = settings.timeLimit;
  fetch.caFile = settings.caFile;

  // Bodies are scanned on the loop's thread as each one completes, so
  // admission, the counter and the progress line never race one another.
  const ProxyPattern& pattern = ProxyPattern::shared();
  ProxyCollector collector;
  net::fetchAll(chosen, fetch, [&](std::size_t index, std::string_view body) {
    const std::string_view label = protocolLabel(chosen[index]);
    pattern.forEachPair(body, [&](std::string_view ip, std::string_view port) {
      if (!collector.admit(ip, port, label)) return;
      totalScraped.fetch_add(1);
      // The stage's own count: the same as the run counter in a run, which
      // scrapes once, and independent of what else raised the counter.
      const auto count = static_cast<std::int64_t>(collector.size());
      if (count % kProgressStep == 0) printScrapeProgress(con, count);
    });
  });
  ProxyList found = collector.take();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return found;
}

}  // namespace zulproxy
