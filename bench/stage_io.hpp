#pragma once

// What the stage's drivers (zulproxy_stage, and the check bench's child)
// share: the files they read and write in their working folder, and the
// stage's call with a console that shows nothing. Portable: zulproxy_stage
// is built for Windows too.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check/check_pool.hpp"
#include "console/style.hpp"
#include "console/writer.hpp"
#include "state/proxy_info.hpp"
#include "state/run_state.hpp"

namespace zulproxy::bench {

/// A driver, run as `DRIVER TIMEOUT_MS SLOTS`, reads kProxiesFile, writes
/// kReturnedFile and, first of its figures, the call's wall time in ms to
/// kFiguresFile.
inline constexpr const char* kProxiesFile = "proxies.txt";
inline constexpr const char* kReturnedFile = "returned.txt";
inline constexpr const char* kFiguresFile = "stage.txt";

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

/// The checking stage over `proxies`, its start times set as a run sets
/// them, its console discarded.
inline ProxyList checkQuietly(const ScrapedProxies& proxies, std::int64_t timeoutMs,
                              std::int64_t slots) {
  DiscardWriter discard;
  Console con(discard, false);
  startTime = std::chrono::steady_clock::now();
  checkStartTime = startTime;
  return checkProxies(con, proxies, std::chrono::milliseconds(timeoutMs), slots).working;
}

}  // namespace zulproxy::bench
