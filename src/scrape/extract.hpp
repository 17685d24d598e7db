#pragma once

// Finding address:port pairs in downloaded text and keeping each once.

#include <cstddef>
#include <cstdint>
#include <memory>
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

/// Pairs from a scan waiting to be held together by
/// `ProxyCollector::holdAll`, their texts copied: a scan's views last only
/// for its call.
class PairBatch {
 public:
  /// The most pairs a batch takes before it must be held.
  static constexpr std::size_t kCapacity = 64;

  /// An empty batch.
  PairBatch();
  /// Appends a copy of the pair.
  void add(std::string_view ip, std::string_view port);
  /// Pairs in the batch.
  std::size_t size() const { return entries_.size(); }
  /// Whether the batch holds kCapacity pairs.
  bool full() const { return entries_.size() >= kCapacity; }
  /// Empties the batch.
  void clear();
  /// The address text of pair `i`.
  std::string_view ip(std::size_t i) const {
    return std::string_view(text_).substr(entries_[i].at, entries_[i].ipSize);
  }
  /// The port text of pair `i`.
  std::string_view port(std::size_t i) const {
    return std::string_view(text_).substr(entries_[i].at + entries_[i].ipSize,
                                          entries_[i].portSize);
  }

 private:
  struct Entry {
    std::size_t at;
    std::size_t ipSize;
    std::size_t portSize;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

/// The pairs of one source held back until its body has ended well: each
/// key once, in the order found, as key places packed at the width the key
/// count needs, with a bit per place for the keys held.
class PendingPairs {
 public:
  /// An empty list of no source; `ProxyCollector::newSource` makes real ones.
  PendingPairs() = default;
  /// The source's number, given by `ProxyCollector::newSource`.
  std::uint32_t source() const { return source_; }
  /// Places held.
  std::size_t size() const { return size_; }
  /// Whether no place is held.
  bool empty() const { return size_ == 0; }
  /// Appends `place`, packed at `width` bits (1 to 32, at least the place's
  /// own) or fewer when the block being filled is narrower and takes it.
  void push(std::uint32_t place, unsigned width);
  /// Calls `f(place)` for every place in order, freeing each block once it
  /// is read; empties the list.
  template <typename F>
  void drain(F&& f) {
    for (Block& block : blocks_) {
      const unsigned width = block.width;
      const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
      for (std::size_t i = 0, bit = 0; i < block.count; ++i, bit += width) {
        const std::size_t w = bit >> 6;
        const unsigned shift = bit & 63;
        std::uint64_t v = block.words[w] >> shift;
        if (shift + width > 64) v |= block.words[w + 1] << (64 - shift);
        f(static_cast<std::uint32_t>(v & mask));
      }
      block.words.reset();
    }
    clear();
  }
  /// Frees every place held.
  void clear();

 private:
  friend class ProxyCollector;
  explicit PendingPairs(std::uint32_t source) : source_(source) {}

  // Whether `place` is held; notes it held from now on.
  bool seenBefore(std::uint32_t place);

  // The bits of places held, in pages of 4 KiB made as places reach them.
  static constexpr unsigned kSeenPageBits = 15;
  std::vector<std::unique_ptr<std::uint64_t[]>> seen_;

  // Blocks of 4 KiB, each at one width: no vector doubling leaves half a list
  // unused or copies it, and a width grows only with a new block.
  static constexpr std::size_t kBlockWords = 512;
  struct Block {
    std::unique_ptr<std::uint64_t[]> words;
    std::uint32_t count = 0;
    std::uint32_t width = 0;
  };
  std::uint32_t source_ = 0;
  std::size_t size_ = 0;
  std::vector<Block> blocks_;
};

/// De-duplicates pairs by their text key "ip:port" (no normalisation) and
/// keeps the admitted ones in admission order, every key once in one arena.
/// Pairs of a source can be held back and admitted together later.
class ProxyCollector {
 public:
  /// The most pairs one source may hold back; past it the source fails.
  static constexpr std::size_t kMaxPending = std::size_t{16} << 20;

  /// An empty collector.
  ProxyCollector();

  /// Admits the pair unless its key was seen; returns whether it was new.
  bool admit(std::string_view ip, std::string_view port, std::string_view label);

  /// A pending list for one more source. Throws std::length_error past
  /// 65,534 sources.
  PendingPairs newSource();
  /// Holds the pair back for `pending`'s source unless it is admitted already
  /// or the source holds it. Returns false, holding nothing, once the source
  /// holds `limit` pairs.
  bool hold(PendingPairs& pending, std::string_view ip, std::string_view port,
            std::size_t limit = kMaxPending);
  /// Holds every pair of `batch` as `hold` would, in order; false, with the
  /// rest not held, once the source holds `limit` pairs.
  bool holdAll(PendingPairs& pending, const PairBatch& batch, std::size_t limit = kMaxPending);
  /// Admits what `pending` holds, in its order, with `label`, calling
  /// `onAdmitted()` after each new admission; empties `pending`.
  template <typename OnAdmitted>
  void admitHeld(PendingPairs& pending, std::string_view label, OnAdmitted&& onAdmitted) {
    pending.drain([&](std::uint32_t place) {
      if (list_.keys_.mark(place) == kAdmitted) return;
      list_.keys_.setMark(place, kAdmitted);
      list_.append(place, label);
      onAdmitted();
    });
  }

  /// Records admitted so far.
  std::size_t size() const { return list_.size(); }
  /// Hands the admitted records over; the collector is empty afterwards.
  ScrapedProxies take();

 private:
  // A key's mark in the arena: 0 for a key no source holds, a source's
  // number plus one for the last source that held it or met it again, or
  // kAdmitted.
  static constexpr std::uint32_t kAdmitted = KeyArena::kMaxMark;

  struct Lookup {
    KeyArena::Parts parts;
    std::uint32_t hash;
  };
  static Lookup lookup(std::string_view ip, std::string_view port);
  std::uint32_t find(const Lookup& key);
  bool holdPlace(PendingPairs& pending, std::uint32_t place, std::size_t limit);
  void grow();

  ScrapedProxies list_;
  // One slot of the key set: a hash of the key and its place plus one (0:
  // the slot is free).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t place = 0;
  };
  // Open addressing with linear probing, a power of two in size, at most
  // four fifths full.
  std::vector<Slot> slots_;
  std::size_t keys_ = 0;
  std::uint32_t sources_ = 0;
};

}  // namespace zulproxy
