#include "scrape/scrape.hpp"

namespace zulproxy {

// Downloading the source lists is not built yet: until it is, no source is
// read and the run takes its "nothing found" path.
ProxyList scrapeProxies(Console& /*con*/, std::string_view /*protocol*/) { return {}; }

}  // namespace zulproxy
