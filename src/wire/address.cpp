// The readers of address and port text.

#include "wire/address.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "wire/chars.hpp"

namespace zulproxy::wire {

namespace {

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
      const auto v4 = ipv4Number(text.substr(start));
      if (!v4) return false;
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes[filled++] = static_cast<unsigned char>(*v4 >> shift & 0xff);
      }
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

std::optional<IPv4Text> readIPv4(std::string_view text) {
  IPv4Text out;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && isDigit(text[n])) {
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255) return std::nullopt;
    if (n > 1 && text[0] == '0') out.leadingZeros = true;
    out.number = out.number << 8 | value;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> ipv4Number(std::string_view text) {
  // inet_pton refuses leading zeros, which other readers take as octal: a
  // SOCKS5 request names such text as a host rather than guess.
  const auto ip = readIPv4(text);
  if (!ip || ip->leadingZeros) return std::nullopt;
  return ip->number;
}

std::optional<std::string> canonicalIPv4(std::string_view text) {
  // Lists pad their addresses ("010.001.002.003") and mean them as decimal.
  const auto ip = readIPv4(text);
  if (!ip) return std::nullopt;
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string(ip->number >> shift & 0xff);
  }
  return out;
}

std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view text) {
  std::array<unsigned char, 16> a{};
  if (!parseIPv6(text, a)) return std::nullopt;
  return a;
}

bool isIPv6Text(std::string_view text) { return ipv6Bytes(text).has_value(); }

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace zulproxy::wire
