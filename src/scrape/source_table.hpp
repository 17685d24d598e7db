#pragma once

// The built-in source lists, which of them a protocol code chooses, and the
// protocol label a list's URL gives its proxies.

#include <array>
#include <cstddef>
#include <string_view>

namespace zulproxy {

inline constexpr std::size_t kSourceCount = 108;

/// The built-in source table: public proxy lists, all https, in a fixed order.
extern const std::array<std::string_view, kSourceCount> proxyAPIs;

/// Whether a source is downloaded for the protocol code: "all" takes every
/// source, "http", "socks4" and "socks5" those whose lower-cased URL contains
/// that word (every https URL contains "http"); any other code takes all.
bool sourceChosen(std::string_view url, std::string_view protocol);

/// The protocol label of a source's proxies: "socks5" if the lower-cased URL
/// contains it, else "socks4" if it contains that, else "http".
std::string_view protocolLabel(std::string_view url);

}  // namespace zulproxy
