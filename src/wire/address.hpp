#pragma once

// Address and port text: a proxy's address and port from a list, the
// literals a SOCKS request carries and the origins the echo endpoint
// reports.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zulproxy::wire {

/// Dotted IPv4 text as read: its value, and whether any part was written
/// with a leading zero ("010").
struct IPv4Text {
  std::uint32_t number = 0;  ///< a.b.c.d as a << 24 | b << 16 | c << 8 | d
  bool leadingZeros = false;
};

/// The one reader of dotted IPv4 text: four decimal parts of 1 to 3 digits,
/// each at most 255, joined by single dots, nothing around them. Leading
/// zeros are read as decimal and reported; nothing for any other text.
std::optional<IPv4Text> readIPv4(std::string_view text);

/// The dotted IPv4 address `text` as inet_pton reads it (`readIPv4` without
/// leading zeros), as a number. Nothing for any other text.
std::optional<std::uint32_t> ipv4Number(std::string_view text);

/// Dotted IPv4 text (`readIPv4`, leading zeros allowed as lists write them)
/// in canonical form, without leading zeros; nothing for anything else.
std::optional<std::string> canonicalIPv4(std::string_view text);

/// The IPv6 address `text` as inet_pton reads it (eight groups of 1 to 4 hex
/// digits, one "::" standing for one or more zero groups, the last 32 bits
/// possibly dotted IPv4 as `ipv4Number` reads it; no brackets, no zone), as
/// its 16 bytes. Nothing for any other text.
std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view text);

/// True when `text` is an IPv6 address `ipv6Bytes` reads.
bool isIPv6Text(std::string_view text);

/// A port of 1 to 5 decimal digits between 1 and 65535; nothing otherwise.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace zulproxy::wire
