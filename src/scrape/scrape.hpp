#pragma once

// The scraping stage: every chosen source downloaded and scanned, the pairs
// de-duplicated, the progress line kept up to date.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/style.hpp"
#include "state/scraped_proxies.hpp"

namespace zulproxy {

/// Where the scraping stage downloads from and how.
struct ScrapeSettings {
  std::vector<std::string> sources;  ///< candidate URLs, chosen by protocol code
  std::string caFile;                ///< trusted authorities; empty for the system's store
  std::chrono::milliseconds timeLimit{30000};  ///< per download, the whole request
  /// A source whose body decodes to more bytes than this adds nothing.
  std::size_t maxDecoded = std::size_t{1} << 30;
  /// A source that holds more distinct pairs than this adds nothing.
  std::size_t maxPending = std::size_t{16} << 20;
};

/// The scraping stage over the built-in source table, the system's
/// certificate store and 30 s per download.
ScrapedProxies scrapeProxies(Console& con, std::string_view protocol);

/// The scraping stage: every proxy found in the sources the protocol code
/// chooses, without duplicates, in the order they were admitted, labelled by
/// source. Each body is scanned as it arrives; a source's pairs are admitted
/// together, in their order, once its body has ended well, so a source that
/// fails, is cut short or passes a limit of `settings` adds nothing. Raises
/// `totalScraped` per record and rewrites the progress line at every 500th.
/// Never fails; an empty list is a valid result.
ScrapedProxies scrapeProxiesWith(Console& con, std::string_view protocol,
                                 const ScrapeSettings& settings);

/// The progress line for `count` admitted proxies, written over the current line.
void printScrapeProgress(Console& con, std::int64_t count);

}  // namespace zulproxy
