// The scraping stage: downloads scanned as they complete.

#include "scrape/scrape.hpp"

#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "scrape/extract.hpp"
#include "scrape/fetch_all.hpp"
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

ScrapedProxies scrapeProxies(Console& con, std::string_view protocol) {
  ScrapeSettings settings;
  settings.sources.assign(proxyAPIs.begin(), proxyAPIs.end());
  return scrapeProxiesWith(con, protocol, settings);
}

ScrapedProxies scrapeProxiesWith(Console& con, std::string_view protocol,
                                 const ScrapeSettings& settings) {
  std::vector<std::string> chosen;
  for (const std::string& url : settings.sources) {
    if (sourceChosen(url, protocol)) chosen.push_back(url);
  }

  FetchSettings fetch;
  fetch.timeLimit = settings.timeLimit;
  fetch.caFile = settings.caFile;
  fetch.maxDecoded = settings.maxDecoded;

  // Everything runs on the loop's thread, so holding, admission, the counter
  // and the progress line never race one another. A source's pairs wait in
  // its pending list until its body has ended well: one cut short adds
  // nothing.
  struct Source {
    std::unique_ptr<ChunkedScan> scan;
    PendingPairs pending;
  };
  ProxyCollector collector;
  std::vector<Source> sources(chosen.size());
  PairBatch batch;
  // Pairs go to the collector in batches, which it looks up together; a
  // batch never outlives the piece (or the end) whose scan filled it.
  const auto scanInto = [&](Source& source, bool& held) {
    return [&](std::string_view ip, std::string_view port) {
      if (!held) return;
      batch.add(ip, port);
      if (!batch.full()) return;
      held = collector.holdAll(source.pending, batch, settings.maxPending);
      batch.clear();
    };
  };
  const auto flush = [&](Source& source, bool& held) {
    if (held && batch.size() > 0)
      held = collector.holdAll(source.pending, batch, settings.maxPending);
    batch.clear();
  };
  FetchSink sink;
  sink.onPiece = [&](std::size_t index, std::string_view piece) {
    Source& source = sources[index];
    if (!source.scan) {
      source.scan = std::make_unique<ChunkedScan>();
      source.pending = collector.newSource();
    }
    bool held = true;
    source.scan->feed(piece, scanInto(source, held));
    flush(source, held);
    return held;
  };
  sink.onEnd = [&](std::size_t index, bool whole) {
    Source& source = sources[index];
    if (!source.scan) return;  // no byte of the body arrived: nothing held
    bool held = true;
    if (whole) {
      source.scan->finish(scanInto(source, held));
      flush(source, held);
    }
    if (whole && held) {
      collector.admitHeld(source.pending, protocolLabel(chosen[index]), [&] {
        totalScraped.fetch_add(1);
        // The stage's own count: the same as the run counter in a run, which
        // scrapes once, and independent of what else raised the counter.
        const auto count = static_cast<std::int64_t>(collector.size());
        if (count % kProgressStep == 0) printScrapeProgress(con, count);
      });
    }
    source.pending.clear();
    source.scan.reset();
  };
  fetchAll(chosen, fetch, sink);
  ScrapedProxies found = collector.take();
#ifdef __GLIBC__
  // The pending lists of sources that ended at once leave the heap's top
  // pages free but not given back; the checking stage would start on top
  // of them.
  malloc_trim(0);
#endif
  return found;
}

}  // namespace zulproxy
