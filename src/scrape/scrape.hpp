#pragma once

#include <string_view>

#include "console/style.hpp"
#include "run/proxy_info.hpp"

namespace zulproxy {

/// The scraping stage: every proxy found in the sources the protocol code
/// chooses, without duplicates, in the order they were admitted. Never fails;
/// an empty list is a valid result.
ProxyList scrapeProxies(Console& con, std::string_view protocol);

}  // namespace zulproxy
