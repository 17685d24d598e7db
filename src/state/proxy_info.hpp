#pragma once

// The record every stage passes on: one proxy as scraped, and the protocol
// it is checked and saved as.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zulproxy {

/// One proxy as found in a source list. Stages copy these by value and never
/// change a list they were given.
struct ProxyInfo {
  std::string IP;          ///< dotted IPv4 text exactly as matched, never normalised
  std::string Port;        ///< 2 to 5 digits exactly as matched
  std::string Protocol;    ///< protocol label of the source: "http", "socks4" or "socks5"
  std::int64_t Speed = 0;  ///< latency of the successful check in ms; 0 until then

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

using ProxyList = std::vector<ProxyInfo>;

/// Appends the line of `p` in success.txt and in the result files: "IP:Port"
/// and a line feed, so either kind of file reads back the same way.
inline void appendProxyLine(std::string& out, const ProxyInfo& p) {
  out += p.IP;
  out += ':';
  out += p.Port;
  out += '\n';
}

/// The protocols a proxy is probed and saved as.
enum class ProxyProtocol {
  kHttp,    ///< an HTTP proxy: the request in absolute form, no tunnel
  kSocks4,  ///< SOCKS4: the target's IPv4 address resolved here
  kSocks5,  ///< SOCKS5 without authentication: the host name resolved by the proxy
};

/// SOCKS4 or SOCKS5 for exactly the label "socks4" or "socks5"; HTTP for any
/// other label.
inline ProxyProtocol protocolOf(std::string_view label) {
  if (label == "socks4") return ProxyProtocol::kSocks4;
  if (label == "socks5") return ProxyProtocol::kSocks5;
  return ProxyProtocol::kHttp;
}

}  // namespace zulproxy
