#pragma once

// The one request a probe sends, and where it goes: the echo URL, then any
// redirect's Location resolved against the URL it answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zulproxy::probe {

/// Where one request of a probe goes: an http or https URL in parts.
struct RequestTarget {
  bool https = false;
  std::string host;  ///< as in the URL: a name, an IPv4 literal or a bracketed IPv6 literal
  std::uint16_t port = 80;
  std::string url;     ///< the whole URL without its fragment: the absolute form
  std::string origin;  ///< path and query: the origin form, at least "/"
};

/// The absolute http or https URL `url` in parts; nothing for any other
/// scheme or a URL that does not parse.
std::optional<RequestTarget> parseTarget(std::string_view url);

/// A redirect's `location` resolved against the URL of the request it
/// answered, as a browser resolves a relative reference; nothing when the
/// result is not an http or https URL.
std::optional<RequestTarget> resolveLocation(const RequestTarget& base, std::string_view location);

/// The host as a SOCKS CONNECT names it: without an IPv6 literal's brackets.
std::string_view socksHost(const RequestTarget& target);

/// Writes the GET request for `target` into `out`, replacing what it held
/// (its storage is kept, so a reused string allocates nothing): the
/// absolute form with a Proxy-Connection header for an HTTP proxy
/// (`toProxy`), the origin form inside a tunnel.
void writeRequest(const RequestTarget& target, bool toProxy, std::string& out);

}  // namespace zulproxy::probe
