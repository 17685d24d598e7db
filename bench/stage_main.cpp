// The checking stage on its own, for a farm run by someone else: the Windows
// build of this runs under wine against bench/wine_check_bench's farm.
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
#include <string>

#include "check/check_pool.hpp"
#include "console/style.hpp"
#include "console/writer.hpp"
#include "state/run_state.hpp"

namespace {

class DiscardWriter final : public zulproxy::Writer {
 public:
  void plain(std::string_view /*piece*/) override {}
  void styled(std::string_view /*piece*/) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zulproxy;
  if (argc != 3) return 2;
  const std::int64_t timeoutMs = std::strtoll(argv[1], nullptr, 10);
  const std::int64_t slots = std::strtoll(argv[2], nullptr, 10);
  if (timeoutMs <= 0 || slots <= 0) return 2;
  ProxyList proxies;
  {
    std::ifstream in("proxies.txt");
    std::string line;
    while (std::getline(in, line) && proxies.size() < 10000000) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto space = line.find(' ', colon);
      const std::string label = space == std::string::npos ? "http" : line.substr(space + 1);
      proxies.push_back(
          ProxyInfo{line.substr(0, colon), line.substr(colon + 1, space - colon - 1), label, 0});
    }
  }
  DiscardWriter discard;
  Console con(discard, false);
  const auto start = std::chrono::steady_clock::now();
  startTime = start;
  checkStartTime = start;
  const ProxyList working = checkProxies(con, proxies, timeoutMs, slots);
  const auto end = std::chrono::steady_clock::now();
  std::ofstream out("returned.txt", std::ios::binary);
  for (const ProxyInfo& p : working) out << p.IP << ':' << p.Port << ' ' << p.Speed << '\n';
  std::ofstream wall("stage.txt", std::ios::binary);
  wall << std::chrono::duration<double, std::milli>(end - start).count() << '\n';
  return out && wall ? 0 : 3;
}
