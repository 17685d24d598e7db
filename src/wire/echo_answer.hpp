#pragma once

// Checks on text from proxies and lists: a proxy's address and port, and
// whether a body is the echo endpoint's own answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zulproxy::wire {

/// Dotted IPv4 text (four decimal octets of 1 to 3 digits, each at most 255)
/// in canonical form, without leading zeros; nothing for anything else.
std::optional<std::string> canonicalIPv4(std::string_view text);

/// A port of 1 to 5 decimal digits between 1 and 65535; nothing otherwise.
std::optional<std::uint16_t> parsePort(std::string_view text);

/// True when `text` is an IPv6 address in any textual form RFC 4291 allows:
/// eight groups of 1 to 4 hex digits, one "::" in place of one or more zero
/// groups, the last two groups possibly a dotted IPv4 address (no leading
/// zeros in its octets); no zone, no brackets, no white space.
bool isIPv6Text(std::string_view text);

/// True when `text` is an origin the echo endpoint reports: a comma-separated
/// list, blanks around each entry allowed, of entries that are each an IPv4
/// address (`canonicalIPv4`), an IPv6 address (`isIPv6Text`) or "unknown",
/// which proxies send in place of an address they hide (any case).
bool isOriginList(std::string_view text);

/// True when `body` is the echo endpoint's answer: one JSON object, nothing
/// around it but white space, with exactly one "origin" member whose string
/// is an origin list (`isOriginList`).
bool isEchoAnswer(std::string_view body);

}  // namespace zulproxy::wire
