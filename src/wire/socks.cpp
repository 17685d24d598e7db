// The SOCKS requests and the parsers of SOCKS replies, and the address
// literals they carry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/scan.hpp"
#include "wire/wire.hpp"

namespace zulproxy::wire {

using namespace scan;

namespace {

// --- addresses ---------------------------------------------------------------

// Dotted IPv4 as inet_pton reads it: four decimal parts of 0 to 255, no
// leading zeros, nothing else.
bool parseIPv4(std::string_view text, std::span<unsigned char, 4> out) {
  std::size_t part = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || part == 4) return false;
      out[part++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
      continue;
    }
    const unsigned char c = byteAt(text, i);
    if (!isDigit(c) || (digits == 1 && value == 0)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
    ++digits;
  }
  return part == 4;
}

// IPv6 text as inet_pton reads it: eight groups of 1 to 4 hex digits, one
// "::" standing for one or more zero groups, the last 32 bits optionally as
// dotted IPv4; no brackets, no zone.
bool parseIPv6(std::string_view text, std::span<unsigned char, 16> out) {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  bool compressed = false;  // "::" seen, standing at `gap`
  std::size_t gap = 0;
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == ':') {
    if (text[1] != ':') return false;
    compressed = true;
    i = 2;
    if (i == text.size()) {
      std::fill(out.begin(), out.end(), 0);
      return true;
    }
  }
  for (;;) {
    // One group, or the IPv4 tail.
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 5 && hexValue(byteAt(text, i)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(byteAt(text, i)));
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      if (filled + 4 > bytes.size()) return false;
      std::array<unsigned char, 4> v4{};
      if (!parseIPv4(text.substr(start), v4)) return false;
      std::copy(v4.begin(), v4.end(), bytes.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      break;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 4 || filled + 2 > bytes.size()) return false;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value & 0xff);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      gap = filled;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a lone ':' at the end
    }
  }
  if (!compressed) {
    if (filled != bytes.size()) return false;
  } else {
    if (filled == bytes.size()) return false;  // "::" stands for nothing
    const std::size_t tail = filled - gap;
    std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(gap),
                       bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(gap),
              bytes.end() - static_cast<std::ptrdiff_t>(tail), 0);
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

}  // namespace

std::optional<std::uint32_t> ipv4Number(std::string_view text) {
  unsigned char a[4];
  if (!parseIPv4(text, a)) return std::nullopt;
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view text) {
  std::array<unsigned char, 16> a{};
  if (!parseIPv6(text, a)) return std::nullopt;
  return a;
}

// --- SOCKS -------------------------------------------------------------------

Parsed parseSocks5Choice(std::string_view got) {
  if (got.empty()) return kNeedMoreParse;
  if (byteAt(got, 0) != 0x05) return kFailedParse;
  if (got.size() < 2) return kNeedMoreParse;
  if (byteAt(got, 1) == 0xff) return kFailedParse;
  return {Parse::kDone, 2};
}

std::size_t socks5Connect(std::string_view host, std::uint16_t port, std::span<char> out) {
  if (host.empty() || host.size() > 255) return 0;
  std::array<unsigned char, 16> address{};
  std::size_t addressSize = 0;
  unsigned char type = 0x03;
  if (parseIPv4(host, std::span<unsigned char, 4>(address.data(), 4))) {
    type = 0x01;
    addressSize = 4;
  } else if (host.find(':') != std::string_view::npos && parseIPv6(host, address)) {
    type = 0x04;
    addressSize = 16;
  } else {
    addressSize = 1 + host.size();
  }
  const std::size_t length = 4 + addressSize + 2;
  if (out.size() < length) return 0;
  std::size_t n = 0;
  out[n++] = 0x05;  // version
  out[n++] = 0x01;  // CONNECT
  out[n++] = 0x00;  // reserved
  out[n++] = static_cast<char>(type);
  if (type == 0x03) {
    out[n++] = static_cast<char>(host.size());
    for (const char c : host) out[n++] = c;
  } else {
    for (std::size_t i = 0; i < addressSize; ++i) out[n++] = static_cast<char>(address[i]);
  }
  out[n++] = static_cast<char>(port >> 8);
  out[n++] = static_cast<char>(port & 0xff);
  return n;
}

Parsed parseSocks5Reply(std::string_view got) {
  constexpr std::array<unsigned char, 3> kStart{0x05, 0x00, 0x00};  // version, success, reserved
  for (std::size_t i = 0; i < kStart.size() && i < got.size(); ++i) {
    if (byteAt(got, i) != kStart[i]) return kFailedParse;
  }
  if (got.size() < 4) return kNeedMoreParse;
  std::size_t length = 0;
  switch (byteAt(got, 3)) {
    case 0x01:
      length = 4 + 4 + 2;
      break;
    case 0x04:
      length = 4 + 16 + 2;
      break;
    case 0x03:
      if (got.size() < 5) return kNeedMoreParse;
      length = 4 + 1 + std::size_t{byteAt(got, 4)} + 2;
      break;
    default:
      return kFailedParse;
  }
  if (got.size() < length) return kNeedMoreParse;
  return {Parse::kDone, length};
}

std::size_t socks4Connect(std::uint32_t ipv4, std::uint16_t port, std::span<char> out) {
  constexpr std::size_t kLength = 9;
  if (out.size() < kLength) return 0;
  out[0] = 0x04;  // version
  out[1] = 0x01;  // CONNECT
  out[2] = static_cast<char>(port >> 8);
  out[3] = static_cast<char>(port & 0xff);
  out[4] = static_cast<char>(ipv4 >> 24);
  out[5] = static_cast<char>((ipv4 >> 16) & 0xff);
  out[6] = static_cast<char>((ipv4 >> 8) & 0xff);
  out[7] = static_cast<char>(ipv4 & 0xff);
  out[8] = 0x00;  // the user id's terminator
  return kLength;
}

Parsed parseSocks4Reply(std::string_view got) {
  constexpr std::size_t kLength = 8;
  if (!got.empty() && byteAt(got, 0) != 0x00) return kFailedParse;
  if (got.size() >= 2 && byteAt(got, 1) != 0x5a) return kFailedParse;
  if (got.size() < kLength) return kNeedMoreParse;
  return {Parse::kDone, kLength};
}

}  // namespace zulproxy::wire
