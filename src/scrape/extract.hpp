#pragma once

// Finding address:port pairs in downloaded text and keeping each once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/proxy_info.hpp"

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

  std::size_t size() const { return entries_.size(); }
  /// Hands the admitted records over; the collector is empty afterwards.
  ProxyList take();

  /// Keys up to this long are kept inline (the pattern's take at most 21).
  static constexpr std::size_t kInlineKeyBytes = 24;

 private:
  static constexpr std::uint8_t kLongKey = 0xff;

  // An admitted pair until `take` builds its record: the key inline, or for
  // a longer key (never one the pattern gives) its place in `longKeys_`.
  struct Entry {
    char key[kInlineKeyBytes];
    std::uint32_t label;   // place in `labels_`
    std::uint8_t ipSize;   // of an inline key
    std::uint8_t keySize;  // of an inline key, or kLongKey
  };
  struct LongKey {
    std::string key;
    std::size_t ipSize;
  };
  // One slot of the key set: a hash of the key and the place of its entry
  // plus one (0: the slot is free).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };

  const LongKey& longKey(const Entry& entry) const;
  std::string_view keyOf(const Entry& entry) const;
  std::uint32_t labelIndex(std::string_view label);
  void grow();

  // Open addressing with linear probing, a power of two in size, at most
  // half full.
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::vector<LongKey> longKeys_;
  std::vector<std::string> labels_;
  std::uint32_t lastLabel_ = 0;
};

}  // namespace zulproxy
