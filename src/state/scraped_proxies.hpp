#pragma once

// The list the scraping stage hands to the checking stage, kept compactly:
// every key once in an arena (8 bytes for a key in the usual form), and per
// record only the place of its key and its label.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/proxy_info.hpp"

namespace zulproxy {

/// Keys "ip:port", each found again by a dense 32-bit place (0, 1, 2, ... in
/// the order added) and carrying a 16-bit mark its owner may use. A key in
/// the usual form (four numbers 0 to 255 and a port 10 to 65535, no leading
/// zeros) takes 8 bytes; any other text is kept as text besides.
class KeyArena {
 public:
  /// The largest mark.
  static constexpr std::uint32_t kMaxMark = 0xffff;

  /// A key as looked up: its text halves and, for a key in the usual form,
  /// its 48-bit code (0 otherwise: no usual key has code 0).
  struct Parts {
    std::string_view ip;
    std::string_view port;
    std::uint64_t code;
  };
  /// The parts of `ip` ":" `port`.
  static Parts partsOf(std::string_view ip, std::string_view port);

  /// Adds the key of `parts` with mark 0 and returns its place. Throws
  /// std::length_error past 4 G keys or 4 GiB of text, as running out of
  /// memory would.
  std::uint32_t add(const Parts& parts);
  /// Whether the key at `place` is the key of `parts`.
  bool holds(std::uint32_t place, const Parts& parts) const;
  /// Asks the processor to fetch the key at `place` ahead of its use.
  void prefetch(std::uint32_t place) const;
  /// Keys added.
  std::uint32_t size() const { return count_; }
  /// The address part of the key at `place`.
  std::string ip(std::uint32_t place) const;
  /// The port part of the key at `place`.
  std::string port(std::uint32_t place) const;
  /// The mark of the key at `place`.
  std::uint32_t mark(std::uint32_t place) const {
    return static_cast<std::uint32_t>(word(place) >> kMarkShift);
  }
  /// Sets the mark (at most kMaxMark) of the key at `place`.
  void setMark(std::uint32_t place, std::uint32_t mark) {
    std::uint64_t& w = word(place);
    w = (w & kPayload) | (std::uint64_t{mark} << kMarkShift);
  }

 private:
  static constexpr unsigned kMarkShift = 48;
  static constexpr std::uint64_t kPayload = (std::uint64_t{1} << kMarkShift) - 1;
  static constexpr unsigned kChunkBits = 14;  // words per chunk: 16,384 (128 KiB)

  struct Text {
    std::string_view key;
    std::size_t ipSize;
  };
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  std::uint64_t word(std::uint32_t place) const {
    return chunks_[place >> kChunkBits][place & ((1u << kChunkBits) - 1)];
  }
  std::uint64_t& word(std::uint32_t place) {
    return chunks_[place >> kChunkBits][place & ((1u << kChunkBits) - 1)];
  }
  std::uint32_t addText(std::string_view ip, std::string_view port);
  Text text(std::uint64_t payload) const;

  // Words in chunks that never move: no doubling copies them, and a chunk's
  // pages are touched only as keys fill it.
  std::vector<std::unique_ptr<std::uint64_t[]>> chunks_;
  std::uint32_t count_ = 0;
  // Keys not in the usual form, as text records in blocks of 64 KiB.
  std::vector<Block> blocks_;
};

/// Scraped proxies in the order of admission, each with the label of its
/// source and Speed 0; read by index.
class ScrapedProxies {
 public:
  ScrapedProxies() = default;
  /// A compact copy of `list` (Speed dropped), so a list made by hand can go
  /// wherever a scraped one does.
  ScrapedProxies(const ProxyList& list);  // NOLINT(google-explicit-constructor)

  /// Records held.
  std::size_t size() const { return order_.size(); }
  /// Whether no record is held.
  bool empty() const { return order_.empty(); }
  /// Record `i` as a ProxyInfo with Speed 0.
  ProxyInfo operator[](std::size_t i) const;
  /// The address text of record `i`.
  std::string ip(std::size_t i) const { return keys_.ip(order_[i]); }
  /// The port text of record `i`.
  std::string port(std::size_t i) const { return keys_.port(order_[i]); }
  /// The label of record `i`.
  std::string_view label(std::size_t i) const { return labelNames_[labels_[i]]; }
  /// Every record, as a plain list.
  ProxyList toList() const;

 private:
  friend class ProxyCollector;

  /// Appends the key at `place` of `keys_` with label `label`.
  void append(std::uint32_t place, std::string_view label);

  KeyArena keys_;
  std::vector<std::uint32_t> order_;  // places in keys_, in admission order
  std::vector<std::uint8_t> labels_;  // per record, an index into labelNames_
  std::vector<std::string> labelNames_;
  std::uint8_t lastLabel_ = 0;
};

}  // namespace zulproxy
