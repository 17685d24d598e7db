#pragma once

#include <cstdint>
#include <string>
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

}  // namespace zulproxy
