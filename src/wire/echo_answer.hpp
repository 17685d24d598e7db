#pragma once

// Whether a body is the echo endpoint's own answer.

#include <string_view>

#include "wire/address.hpp"

namespace zulproxy::wire {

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
