#pragma once

// The checking stage: how many probes run at once, and the stage itself with
// its live panel and success log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "console/style.hpp"
#include "state/proxy_info.hpp"
#include "state/scraped_proxies.hpp"

namespace zulproxy {

/// Descriptors kept free for everything but probes' sockets: standard
/// streams, the event loops, the success log, the resolver's sockets and
/// the rare redirect that libcurl finishes over TLS.
inline constexpr std::int64_t kReservedFds = 64;

/// Probes in flight at once: the thread setting, but no more than there are
/// proxies nor than `fdLimit` open descriptors allow at one socket each (a
/// redirect's new connection opens after the old one is closed); at least 1
/// while there is a proxy to check.
std::size_t slotCount(std::int64_t threads, std::size_t proxies, std::int64_t fdLimit);

/// What the checking stage found.
struct CheckedProxies {
  ProxyList working;    ///< with their latency, in the order found
  bool logged = false;  ///< success.txt was created and holds every one, whole
};

/// The checking stage: probes every proxy with `timeout`, `threads` at a
/// time, counts each in the run counters, logs each working one to
/// `dir`/success.txt at once, redraws the live panel meanwhile, and returns
/// the working proxies. A success log that cannot be created, the first
/// write to it that fails, and an echo host that SOCKS4 probes need but
/// that cannot be resolved are said in one red line each.
CheckedProxies checkProxiesIn(Console& con, const std::filesystem::path& dir,
                              const ScrapedProxies& proxies, std::chrono::milliseconds timeout,
                              std::int64_t threads);

/// `checkProxiesIn` with the success log in the current working directory.
CheckedProxies checkProxies(Console& con, const ScrapedProxies& proxies,
                            std::chrono::milliseconds timeout, std::int64_t threads);

}  // namespace zulproxy
