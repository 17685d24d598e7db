#pragma once

// Finding address:port pairs in downloaded text and keeping each once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "state/proxy_info.hpp"
#include "state/scraped_proxies.hpp"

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
  friend class ChunkedScan;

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

  // The next match in `text` from `pos` on, using only colons before
  // `colonEnd`; at a later colon it stops with `pos` still before it.
  bool find(void* matchData, std::string_view text, std::size_t& pos, std::size_t colonEnd,
            std::string_view& ip, std::string_view& port) const;

  void* code_;
  bool jit_;
};

/// One pair handed over by a scan: the address and port texts, valid only
/// during the call.
class PairSink {
 public:
  /// Refers to `f`, callable as f(ip, port), which must outlive the sink.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PairSink>)
  PairSink(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::string_view ip, std::string_view port) {
          (*static_cast<std::remove_reference_t<F>*>(o))(ip, port);
        }) {}
  /// Calls the callable referred to.
  void operator()(std::string_view ip, std::string_view port) const { call_(object_, ip, port); }

 private:
  void* object_;
  void (*call_)(void*, std::string_view, std::string_view);
};

/// The scan of one body that arrives in pieces: hands over exactly the
/// matches `forEachPair` finds in the whole body, in the same order, however
/// the body is cut. Keeps at most `kCarryBytes` of it between pieces.
class ChunkedScan {
 public:
  /// The most bytes kept from one piece for the next: a match not yet
  /// decided starts no earlier than this far from the end of what arrived.
  static constexpr std::size_t kCarryBytes = 20;

  /// A scan with `pattern`'s compiled code and match data of its own.
  explicit ChunkedScan(const ProxyPattern& pattern = ProxyPattern::shared());
  /// Frees the match data.
  ~ChunkedScan();
  ChunkedScan(const ChunkedScan&) = delete;
  ChunkedScan& operator=(const ChunkedScan&) = delete;

  /// Scans the next piece of the body; `onPair` gets every match that no
  /// later byte can change.
  void feed(std::string_view piece, PairSink onPair);
  /// Ends the body: `onPair` gets the matches still held back. The scan is
  /// then ready for a new body.
  void finish(PairSink onPair);

 private:
  void scanDecided(std::string_view text, std::size_t& pos, PairSink onPair);
  void keepTail(std::string_view text, std::size_t pos);

  const ProxyPattern& pattern_;
  void* matchData_;
  char carry_[kCarryBytes];
  std::size_t carrySize_ = 0;
};

/// The pairs of one source held back until its body has ended well: each
/// key once (nearly: see `ProxyCollector::hold`), in the order found.
struct PendingPairs {
  std::uint32_t source = 0;              ///< given by `ProxyCollector::newSource`
  /// Keys in the collector's arena. In blocks: all sources may hold
  /// their pairs at once, and a vector's doubling would leave up to half of
  /// each list unused and copy it at every step.
  std::deque<std::uint32_t> places;
};

/// De-duplicates pairs by their text key "ip:port" (no normalisation) and
/// keeps the admitted ones in admission order, every key's text once in one
/// arena. Pairs of a source can be held back and admitted together later.
class ProxyCollector {
 public:
  /// The most pairs one source may hold back; past it the source fails.
  static constexpr std::size_t kMaxPending = std::size_t{16} << 20;

  /// An empty collector.
  ProxyCollector();

  /// Admits the pair unless its key was seen; returns whether it was new.
  bool admit(std::string_view ip, std::string_view port, std::string_view label);

  /// A pending list for one more source.
  PendingPairs newSource();
  /// Holds the pair back for `pending`'s source unless it is admitted already
  /// or the source held it last. Returns false, holding nothing, once the
  /// source holds `limit` pairs.
  bool hold(PendingPairs& pending, std::string_view ip, std::string_view port,
            std::size_t limit = kMaxPending);
  /// Admits what `pending` holds, in its order, with `label`, calling
  /// `onAdmitted()` after each new admission; empties `pending`.
  template <typename OnAdmitted>
  void admitHeld(PendingPairs& pending, std::string_view label, OnAdmitted&& onAdmitted) {
    for (const std::uint32_t place : pending.places) {
      if (list_.keys_.mark(place) == kAdmitted) continue;
      list_.keys_.setMark(place, kAdmitted);
      list_.append(place, label);
      onAdmitted();
    }
    std::deque<std::uint32_t>().swap(pending.places);
  }

  /// Records admitted so far.
  std::size_t size() const { return list_.size(); }
  /// Hands the admitted records over; the collector is empty afterwards.
  ScrapedProxies take();

 private:
  // A key's mark in the arena: 0 for a key no source holds, a source's
  // number plus one for the last source that held it, or kAdmitted.
  static constexpr std::uint32_t kAdmitted = UINT32_MAX;

  std::uint32_t find(std::string_view ip, std::string_view port);
  void grow();

  ScrapedProxies list_;
  // One slot of the key set: a hash of the key and its place plus one (0:
  // the slot is free).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t place = 0;
  };
  // Open addressing with linear probing, a power of two in size, at most
  // half full.
  std::vector<Slot> slots_;
  std::size_t keys_ = 0;
  std::uint32_t sources_ = 0;
};

}  // namespace zulproxy
