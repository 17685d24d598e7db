#pragma once

// The list the scraping stage hands to the checking stage, kept compactly:
// the text of every key once in an arena of blocks, and per record only the
// place of its key and its label.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/proxy_info.hpp"

namespace zulproxy {

/// Keys "ip:port" in blocks that never move, each found again by a 32-bit
/// place. Each key carries a 32-bit mark its owner may use.
class KeyArena {
 public:
  /// Adds the key `ip` ":" `port` with mark 0 and returns its place. Throws
  /// std::length_error past 4 GiB of keys, as running out of memory would.
  std::uint32_t add(std::string_view ip, std::string_view port);
  /// The whole key at `place`.
  std::string_view key(std::uint32_t place) const;
  /// The address part of the key at `place`.
  std::string_view ip(std::uint32_t place) const;
  /// The port part of the key at `place`.
  std::string_view port(std::uint32_t place) const;
  /// The mark of the key at `place`.
  std::uint32_t mark(std::uint32_t place) const;
  /// Sets the mark of the key at `place`.
  void setMark(std::uint32_t place, std::uint32_t mark);
  /// Bytes held in blocks.
  std::size_t bytes() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  struct Lengths {
    std::size_t header;
    std::size_t key;
    std::size_t ip;
  };
  const char* at(std::uint32_t place) const;
  char* at(std::uint32_t place);
  static Lengths lengths(const char* record);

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
  std::string_view ip(std::size_t i) const { return keys_.ip(order_[i]); }
  /// The port text of record `i`.
  std::string_view port(std::size_t i) const { return keys_.port(order_[i]); }
  /// The label of record `i`.
  std::string_view label(std::size_t i) const { return labelNames_[labels_[i]]; }
  /// Every record, as a plain list.
  ProxyList toList() const;

 private:
  friend class ProxyCollector;

  /// Appends the key at `place` of `keys_` with label `label`.
  void append(std::uint32_t place, std::string_view label);

  KeyArena keys_;
  std::vector<std::uint32_t> order_;   // places in keys_, in admission order
  std::vector<std::uint8_t> labels_;   // per record, an index into labelNames_
  std::vector<std::string> labelNames_;
  std::uint8_t lastLabel_ = 0;
};

}  // namespace zulproxy
