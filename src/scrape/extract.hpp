#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "run/proxy_info.hpp"

namespace zulproxy {

/// The address:port pattern: four groups of 1 to 3 ASCII digits joined by
/// dots, a colon, 2 to 5 ASCII digits; no anchors, no word boundaries.
inline constexpr std::string_view kProxyPattern =
    R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{2,5}))";

/// The compiled pattern (JIT where the platform has it). One instance may be
/// shared by any number of threads; each scan makes its own match data.
class ProxyPattern {
 public:
  ProxyPattern();
  ~ProxyPattern();
  ProxyPattern(const ProxyPattern&) = delete;
  ProxyPattern& operator=(const ProxyPattern&) = delete;

  /// The process's one compiled pattern, made on first use.
  static const ProxyPattern& shared();

  /// Calls `onPair(ip, port)` for every match in `body`, left to right,
  /// leftmost-first and non-overlapping, exactly as the pattern would over
  /// the whole body. The views point into `body`.
  template <typename OnPair>
  void forEachPair(std::string_view body, OnPair&& onPair) const {
    Scan scan(*this, body);
    std::string_view ip;
    std::string_view port;
    while (scan.next(ip, port)) onPair(ip, port);
  }

 private:
  class Scan {
   public:
    Scan(const ProxyPattern& pattern, std::string_view body);
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    bool next(std::string_view& ip, std::string_view& port);

   private:
    const ProxyPattern& pattern_;
    std::string_view body_;
    std::size_t pos_ = 0;
    void* matchData_;
  };

  void* code_;
  bool jit_;
};

/// De-duplicates pairs by their text key "ip:port" (no normalisation) and
/// keeps the admitted records in admission order.
class ProxyCollector {
 public:
  /// Admits the pair unless its key was seen; returns whether it was new.
  bool admit(std::string_view ip, std::string_view port, std::string_view label);

  std::size_t size() const { return proxies_.size(); }
  /// Hands the admitted records over; the collector is empty afterwards.
  ProxyList take();

 private:
  std::unordered_set<std::string> seen_;
  ProxyList proxies_;
};

}  // namespace zulproxy
