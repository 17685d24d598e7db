// The key arena and the compact list of scraped proxies.

#include "state/scraped_proxies.hpp"

#include <cstring>
#include <stdexcept>

namespace zulproxy {

namespace {

// A text record's place is a block's number in the high 16 bits and an
// offset in the low 16: blocks of 64 KiB, at most 65,536 of them. A key too
// long for a block (never one the pattern gives) gets a block of its own at
// offset 0.
constexpr std::size_t kBlockBits = 16;
constexpr std::size_t kBlockBytes = std::size_t{1} << kBlockBits;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;
// A text record: the key's and the address's lengths in one byte each, or
// kLong and both as 4 bytes for longer keys, then the key.
constexpr unsigned char kLong = 0xff;
constexpr std::size_t kShortHeader = 2;
constexpr std::size_t kLongHeader = 1 + 8;
// The payload of a key in the usual form is its address (32 bits) and port
// (16 bits); a port below 10 never is one, so a port field of 0 marks a text
// key, whose record's place is in the address bits.
constexpr unsigned kPortBits = 16;
constexpr std::uint64_t kPortMask = 0xffff;

std::uint32_t load32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

bool isDigit(char c) { return static_cast<unsigned char>(c) - unsigned{'0'} < 10u; }

// The 48-bit code of a key in the usual form, or 0. Such a key's text has
// one colon, so no other split of its text into halves gives the same key.
std::uint64_t usualCode(std::string_view ip, std::string_view port) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= ip.size() || ip[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < ip.size() && i - start < 3 && isDigit(ip[i]))
      value = value * 10 + static_cast<unsigned>(ip[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && ip[start] == '0') || value > 255) return 0;
    address = (address << 8) | value;
  }
  if (i != ip.size() || port.size() < 2 || port.size() > 5 || port[0] == '0') return 0;
  unsigned value = 0;
  for (const char c : port) {
    if (!isDigit(c)) return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return 0;
  return (std::uint64_t{address} << kPortBits) | value;
}

void appendNumber(std::string& out, unsigned value) {
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

KeyArena::Parts KeyArena::partsOf(std::string_view ip, std::string_view port) {
  return Parts{ip, port, usualCode(ip, port)};
}

std::uint32_t KeyArena::add(const Parts& parts) {
  if (count_ == UINT32_MAX) throw std::length_error("too many proxies");
  const std::uint64_t payload =
      parts.code != 0 ? parts.code : std::uint64_t{addText(parts.ip, parts.port)} << kPortBits;
  const std::uint32_t place = count_;
  if ((place >> kChunkBits) == chunks_.size()) {
    // Not zeroed: the pages of a chunk are touched only as keys fill it.
    chunks_.push_back(
        std::make_unique_for_overwrite<std::uint64_t[]>(std::size_t{1} << kChunkBits));
  }
  word(place) = payload;
  ++count_;
  return place;
}

std::uint32_t KeyArena::addText(std::string_view ip, std::string_view port) {
  const std::size_t keySize = ip.size() + 1 + port.size();
  const bool isShort = keySize < kLong;
  const std::size_t need = (isShort ? kShortHeader : kLongHeader) + keySize;
  if (keySize > UINT32_MAX - kLongHeader) throw std::length_error("key too long");
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need ||
      blocks_.back().size > kBlockBytes) {
    if (blocks_.size() >= kMaxBlocks) throw std::length_error("too many proxies");
    Block block;
    block.size = need > kBlockBytes ? need : kBlockBytes;
    block.data = std::make_unique_for_overwrite<char[]>(block.size);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  char* out = block.data.get() + block.used;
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

KeyArena::Text KeyArena::text(std::uint64_t payload) const {
  const auto place = static_cast<std::uint32_t>(payload >> kPortBits);
  const char* record = blocks_[place >> kBlockBits].data.get() + (place & (kBlockBytes - 1));
  const auto first = static_cast<unsigned char>(record[0]);
  if (first != kLong) {
    return {std::string_view(record + kShortHeader, first), static_cast<unsigned char>(record[1])};
  }
  return {std::string_view(record + kLongHeader, load32(record + 1)), load32(record + 5)};
}

bool KeyArena::holds(std::uint32_t place, const Parts& parts) const {
  const std::uint64_t payload = word(place) & kPayload;
  if (parts.code != 0) return payload == parts.code;
  if ((payload & kPortMask) != 0) return false;  // a usual key never equals a text one
  const std::string_view key = text(payload).key;
  return key.size() == parts.ip.size() + 1 + parts.port.size() &&
         key.compare(0, parts.ip.size(), parts.ip) == 0 && key[parts.ip.size()] == ':' &&
         key.compare(parts.ip.size() + 1, parts.port.size(), parts.port) == 0;
}

void KeyArena::prefetch(std::uint32_t place) const {
  __builtin_prefetch(&chunks_[place >> kChunkBits][place & ((1u << kChunkBits) - 1)]);
}

std::string KeyArena::ip(std::uint32_t place) const {
  const std::uint64_t payload = word(place) & kPayload;
  if ((payload & kPortMask) == 0) {
    const Text t = text(payload);
    return std::string(t.key.substr(0, t.ipSize));
  }
  const auto address = static_cast<std::uint32_t>(payload >> kPortBits);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    appendNumber(out, (address >> shift) & 255);
  }
  return out;
}

std::string KeyArena::port(std::uint32_t place) const {
  const std::uint64_t payload = word(place) & kPayload;
  if ((payload & kPortMask) == 0) {
    const Text t = text(payload);
    return std::string(t.key.substr(t.ipSize + 1));
  }
  std::string out;
  appendNumber(out, static_cast<unsigned>(payload & kPortMask));
  return out;
}

ScrapedProxies::ScrapedProxies(const ProxyList& list) {
  order_.reserve(list.size());
  labels_.reserve(list.size());
  for (const ProxyInfo& p : list) append(keys_.add(KeyArena::partsOf(p.IP, p.Port)), p.Protocol);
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
  return ProxyInfo{ip(i), port(i), std::string(label(i)), 0};
}

ProxyList ScrapedProxies::toList() const {
  ProxyList list;
  list.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) list.push_back((*this)[i]);
  return list;
}

}  // namespace zulproxy
