#pragma once

// The checking stage's probe engine: many probes at once on one libuv loop,
// each a small state machine over a TCP stream to its proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zulproxy::probe {

/// How the probe reaches its target through the proxy.
enum class ProxyKind {
  kHttp,    ///< request in absolute form to an HTTP proxy, no tunnel
  kSocks4,  ///< SOCKS4: the target's IPv4 address resolved here
  kSocks5,  ///< SOCKS5 without authentication: the host name resolved by the proxy
};

/// One proxy to probe: a validated dotted IPv4 address and a port.
struct ProbeTarget {
  ProxyKind kind = ProxyKind::kHttp;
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
  /// From the probe's start (its first connection being made) to the end of
  /// the final head.
  std::chrono::nanoseconds toHead{0};
};

/// Bodies longer than this end the transfer as failed.
inline constexpr std::size_t kMaxBody = 4096;

/// Settings shared by every probe of one loop.
struct ProbeSettings {
  std::string url;  ///< the plain-HTTP URL fetched through each proxy
  /// Connection and overall limit of one probe, counted from its first
  /// connection being made; an answer already received by then still counts.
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

/// Many probes at once on one libuv event loop, each a small state machine
/// on a TCP stream: the connection, the SOCKS exchange, one GET and its
/// answer; a redirect to https goes on in libcurl. Every method except `post` runs on the thread
/// that calls `run`.
class ProbeLoop {
 public:
  using Done = std::function<void(const ProbeOutcome&)>;

  explicit ProbeLoop(ProbeSettings settings);
  ~ProbeLoop();
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  /// Queues one probe on a fresh connection; the loop sends it out in its
  /// next turns, and `done` runs on the loop later, never from inside this
  /// call.
  void start(const ProbeTarget& target, Done done);
  /// Runs `fn` on the loop within a few milliseconds, at its next turn;
  /// safe from any thread.
  void post(std::function<void()> fn);
  /// Dispatches events until `stop` is called.
  void run();
  /// Makes `run` return once the current callback ends.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zulproxy::probe
