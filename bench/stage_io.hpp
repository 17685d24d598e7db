#pragma once

// What the stage's drivers (zulproxy_stage, and the check bench's child)
// share: the list they read, the list they write, and a console that shows
// nothing. Portable: zulproxy_stage is built for Windows too.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "console/writer.hpp"
#include "state/proxy_info.hpp"

namespace zulproxy::bench {

/// The stage's live panel goes here, so the benchmark's own output stays readable.
class DiscardWriter final : public Writer {
 public:
  void plain(std::string_view /*piece*/) override {}
  void styled(std::string_view /*piece*/) override {}
};

/// "ip:port" or "ip:port label" lines (label http, socks4 or socks5; http
/// where it is missing).
inline ProxyList readProxyList(const std::filesystem::path& file) {
  ProxyList proxies;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line) && proxies.size() < 10000000) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto space = line.find(' ', colon);
    const std::string label = space == std::string::npos ? "http" : line.substr(space + 1);
    proxies.push_back(
        ProxyInfo{line.substr(0, colon), line.substr(colon + 1, space - colon - 1), label, 0});
  }
  return proxies;
}

/// "ip:port latency_ms" per working proxy; false when the file was not written.
inline bool writeReturned(const std::filesystem::path& file, const ProxyList& working) {
  std::ofstream out(file, std::ios::binary);
  for (const ProxyInfo& p : working) out << p.IP << ':' << p.Port << ' ' << p.Speed << '\n';
  out.close();
  return !out.fail();
}

}  // namespace zulproxy::bench
