// The checking stage on its own, for a farm run by someone else: the Windows
// build of this runs under wine against the check bench's farm
// (bench/wine-check.sh).
//
// usage: zulproxy_stage TIMEOUT_MS SLOTS
// Reads proxies.txt ("ip:port" or "ip:port label" lines, label http, socks4
// or socks5, http when missing) in the current folder, checks each with its
// label's protocol with the stage's console discarded, and writes returned.txt
// ("ip:port latency_ms" per working proxy) and stage.txt (the call's wall
// time in ms). success.txt is the stage's own.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "stage_io.hpp"

int main(int argc, char** argv) {
  using namespace zulproxy::bench;
  if (argc != 3) return 2;
  const std::int64_t timeoutMs = std::strtoll(argv[1], nullptr, 10);
  const std::int64_t slots = std::strtoll(argv[2], nullptr, 10);
  if (timeoutMs <= 0 || slots <= 0) return 2;
  const zulproxy::ProxyList proxies = readProxyList(kProxiesFile);
  const auto start = std::chrono::steady_clock::now();
  const zulproxy::ProxyList working = checkQuietly(proxies, timeoutMs, slots);
  const auto end = std::chrono::steady_clock::now();
  const bool returned = writeReturned(kReturnedFile, working);
  std::ofstream wall(kFiguresFile, std::ios::binary);
  wall << std::chrono::duration<double, std::milli>(end - start).count() << '\n';
  return returned && wall ? 0 : 3;
}
