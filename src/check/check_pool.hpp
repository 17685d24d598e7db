#pragma once

#include <cstdint>

#include "console/style.hpp"
#include "run/proxy_info.hpp"

namespace zulproxy {

/// The checking stage: probes every proxy with `threads` concurrent checks of
/// at most `timeout` ms each and returns the working ones with their latency.
ProxyList checkProxies(Console& con, const ProxyList& proxies, std::int64_t timeout,
                       std::int64_t threads);

}  // namespace zulproxy
