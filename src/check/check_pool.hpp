#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "console/style.hpp"
#include "state/proxy_info.hpp"

namespace zulproxy {

/// Descriptors kept free for everything but probes: standard streams, the
/// event loop, the success log, the resolver.
inline constexpr std::int64_t kReservedFds = 64;
/// Descriptors one probe may hold at once: its socket. HTTP and SOCKS5
/// probes never resolve a name here, and a redirect's new connection opens
/// after the old one is closed.
inline constexpr std::int64_t kFdsPerProbe = 1;
/// A SOCKS4 probe may hold, besides its socket, the resolver's socket pair
/// when a redirect leads it to a new host name.
inline constexpr std::int64_t kFdsPerSocks4Probe = 3;

/// Probes in flight at once: the thread setting, but no more than there are
/// proxies nor than `fdLimit` open descriptors allow, at `fdsPerProbe` each
/// plus the wake-up pair of each transfer group; at least 1 while there is a
/// proxy to check.
std::size_t slotCount(std::int64_t threads, std::size_t proxies, std::int64_t fdLimit,
                      std::int64_t fdsPerProbe);

/// The checking stage: probes every proxy with `timeout` ms, `threads` at a
/// time, counts each in the run counters, logs each working one to
/// `dir`/success.txt at once, redraws the live panel meanwhile, and returns
/// the working proxies with their latency, in the order they were found.
ProxyList checkProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                         std::int64_t timeout, std::int64_t threads);

/// `checkProxiesIn` with the success log in the current working directory.
ProxyList checkProxies(Console& con, const ProxyList& proxies, std::int64_t timeout,
                       std::int64_t threads);

}  // namespace zulproxy
