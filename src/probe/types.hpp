#pragma once

// The probe engine's words, shared by the loop, the probe, the exchange and
// the hand-over to libcurl: what is probed, with which settings, what comes
// back, and the limits every probe keeps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "state/proxy_info.hpp"

namespace zulproxy::probe {

/// One proxy to probe: a validated dotted IPv4 address and a port.
struct ProbeTarget {
  ProxyProtocol kind = ProxyProtocol::kHttp;
  std::string ip;  ///< canonical dotted decimal
  std::uint16_t port = 0;
};

/// What one transfer brought back. `completed` is false for any transfer
/// error: refused, timed out, negotiation failed, too many redirects, a
/// malformed answer, or a body longer than `kMaxBody`.
struct ProbeOutcome {
  bool completed = false;
  long status = 0;   ///< status code of the final response
  std::string body;  ///< the final response's body
  /// From the probe's start, when its first connect is issued, to the end
  /// of the final head.
  std::chrono::nanoseconds toHead{0};
};

/// Bodies longer than this end the transfer as failed.
inline constexpr std::size_t kMaxBody = 4096;

/// Settings shared by every probe of one loop.
struct ProbeSettings {
  std::string url;  ///< the plain-HTTP URL fetched through each proxy
  /// Connection and overall limit of one probe, counted from its start, when
  /// its first connect is issued; an answer already received by then still
  /// counts.
  std::chrono::milliseconds timeout{5000};
  /// The IPv4 address SOCKS4 probes ask for: the URL's host as resolved
  /// once by the caller. Without it SOCKS4 probes fail.
  std::optional<std::string> socks4Address;
  /// Look at the sockets themselves, every 100 ms and at each probe's
  /// deadline, besides what the loop reports, and send each message
  /// straight away; by default where the loop hears of its sockets late
  /// (`platform::completionsLag`).
  std::optional<bool> lookAtSockets;
  /// Trusted authorities for a chain that leads to https; empty for the
  /// system's store.
  std::string caFile;
};

/// Ten requests in all: the first and nine redirects.
inline constexpr int kMaxRequests = 10;

/// What a probe's owner hears when it ends, once.
using ProbeDone = std::function<void(const ProbeOutcome&)>;

}  // namespace zulproxy::probe
