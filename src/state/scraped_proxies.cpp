// The key arena and the compact list of scraped proxies.

#include "state/scraped_proxies.hpp"

#include <cstring>
#include <stdexcept>

namespace zulproxy {

namespace {

// A place is a block's number in the high 16 bits and an offset in the low
// 16: blocks of 64 KiB, at most 65,536 of them. A key too long for a block
// (never one the pattern gives) gets a block of its own at offset 0.
constexpr std::size_t kBlockBits = 16;
constexpr std::size_t kBlockBytes = std::size_t{1} << kBlockBits;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;
// A record: the mark (4 bytes), then the key's and the address's lengths in
// one byte each, or kLong and both as 4 bytes for longer keys, then the key.
constexpr std::size_t kMarkBytes = 4;
constexpr unsigned char kLong = 0xff;
constexpr std::size_t kShortHeader = kMarkBytes + 2;
constexpr std::size_t kLongHeader = kMarkBytes + 1 + 8;

std::uint32_t load32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

KeyArena::Lengths KeyArena::lengths(const char* record) {
  const auto first = static_cast<unsigned char>(record[kMarkBytes]);
  if (first != kLong) {
    return {kShortHeader, first, static_cast<unsigned char>(record[kMarkBytes + 1])};
  }
  return {kLongHeader, load32(record + kMarkBytes + 1), load32(record + kMarkBytes + 5)};
}

std::uint32_t KeyArena::add(std::string_view ip, std::string_view port) {
  const std::size_t keySize = ip.size() + 1 + port.size();
  const bool isShort = keySize < kLong;
  const std::size_t need = (isShort ? kShortHeader : kLongHeader) + keySize;
  if (keySize > UINT32_MAX - kLongHeader) throw std::length_error("key too long");
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need ||
      blocks_.back().size > kBlockBytes) {
    if (blocks_.size() >= kMaxBlocks) throw std::length_error("too many proxies");
    Block block;
    block.size = need > kBlockBytes ? need : kBlockBytes;
    // Not zeroed: the pages of a block are touched only as keys fill it.
    block.data = std::make_unique_for_overwrite<char[]>(block.size);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  char* record = block.data.get() + block.used;
  store32(record, 0);
  char* out = record + kMarkBytes;
  if (isShort) {
    *out++ = static_cast<char>(keySize);
    *out++ = static_cast<char>(ip.size());
  } else {
    *out++ = static_cast<char>(kLong);
    store32(out, static_cast<std::uint32_t>(keySize));
    store32(out + 4, static_cast<std::uint32_t>(ip.size()));
    out += 8;
  }
  std::memcpy(out, ip.data(), ip.size());
  out[ip.size()] = ':';
  std::memcpy(out + ip.size() + 1, port.data(), port.size());
  const auto place = static_cast<std::uint32_t>(((blocks_.size() - 1) << kBlockBits) | block.used);
  block.used += need;
  return place;
}

const char* KeyArena::at(std::uint32_t place) const {
  return blocks_[place >> kBlockBits].data.get() + (place & (kBlockBytes - 1));
}

char* KeyArena::at(std::uint32_t place) {
  return blocks_[place >> kBlockBits].data.get() + (place & (kBlockBytes - 1));
}

std::string_view KeyArena::key(std::uint32_t place) const {
  const char* record = at(place);
  const Lengths n = lengths(record);
  return std::string_view(record + n.header, n.key);
}

std::string_view KeyArena::ip(std::uint32_t place) const {
  const char* record = at(place);
  const Lengths n = lengths(record);
  return std::string_view(record + n.header, n.ip);
}

std::string_view KeyArena::port(std::uint32_t place) const {
  const char* record = at(place);
  const Lengths n = lengths(record);
  return std::string_view(record + n.header + n.ip + 1, n.key - n.ip - 1);
}

std::uint32_t KeyArena::mark(std::uint32_t place) const { return load32(at(place)); }

void KeyArena::setMark(std::uint32_t place, std::uint32_t mark) { store32(at(place), mark); }

std::size_t KeyArena::bytes() const {
  std::size_t n = 0;
  for (const Block& b : blocks_) n += b.size;
  return n;
}

ScrapedProxies::ScrapedProxies(const ProxyList& list) {
  order_.reserve(list.size());
  labels_.reserve(list.size());
  for (const ProxyInfo& p : list) append(keys_.add(p.IP, p.Port), p.Protocol);
}

void ScrapedProxies::append(std::uint32_t place, std::string_view label) {
  if (lastLabel_ >= labelNames_.size() || labelNames_[lastLabel_] != label) {
    // Labels are few (one per kind of source), so a search is enough.
    std::size_t i = 0;
    while (i < labelNames_.size() && labelNames_[i] != label) ++i;
    if (i == labelNames_.size()) {
      if (i > UINT8_MAX) throw std::length_error("too many labels");
      labelNames_.emplace_back(label);
    }
    lastLabel_ = static_cast<std::uint8_t>(i);
  }
  order_.push_back(place);
  labels_.push_back(lastLabel_);
}

ProxyInfo ScrapedProxies::operator[](std::size_t i) const {
  return ProxyInfo{std::string(ip(i)), std::string(port(i)), std::string(label(i)), 0};
}

ProxyList ScrapedProxies::toList() const {
  ProxyList list;
  list.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) list.push_back((*this)[i]);
  return list;
}

}  // namespace zulproxy
