#include "check/check_pool.hpp"

namespace zulproxy {

// Probing is not built yet, and nothing reaches this stage before the
// scraping stage can find proxies: no proxy is called working.
ProxyList checkProxies(Console& /*con*/, const ProxyList& /*proxies*/, std::int64_t /*timeout*/,
                       std::int64_t /*threads*/) {
  return {};
}

}  // namespace zulproxy
