#pragma once

// What a farm proxy reads from its client, as one pure function over the
// bytes received: the HTTP proxy request, or the SOCKS4 or SOCKS5 handshake
// followed by the HTTP request sent through it. The scan takes the bytes one
// at a time against what a correct client sends, so a message may arrive in
// any number of pieces; it keeps no buffer, allocates nothing and never
// throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corpus.hpp"

namespace zulproxy::bench {

/// The target a SOCKS client must ask for: the echo service.
struct ClientRules {
  std::string_view host = "httpbin.org";  ///< SOCKS5 by name; compared ignoring case
  std::uint16_t port = 80;
  /// The host's IPv4 address (host byte order) that SOCKS4, and SOCKS5 by
  /// address, must carry; any address passes when unset.
  std::optional<std::uint32_t> address;
};

/// The request line a client sends through a SOCKS tunnel: origin form.
inline constexpr std::string_view kTunnelRequestLine = "GET /ip HTTP/1.1\r\n";

/// Request heads (and SOCKS4 user ids) longer than these are wrong.
inline constexpr std::uint32_t kMaxRequestHead = 16384;
inline constexpr std::uint32_t kMaxUserId = 255;

/// Where a client's bytes stand. Plain data; start with `ClientScan::start`.
struct ClientScan {
  enum class Phase : std::uint8_t {
    kHttpHead,        ///< an HTTP proxy request, up to its blank line
    kSocks5Greeting,  ///< 05 01 00
    kSocks5Connect,   ///< 05 01 00, the address type, the address, the port
    kSocks4Connect,   ///< 04 01, the port, the address
    kSocks4UserId,    ///< up to its 00
    kRequestLine,     ///< kTunnelRequestLine
    kTunnelHead,      ///< the rest of the head through the tunnel, up to its blank line
    kDone,            ///< the request is complete; later bytes are ignored
    kWrong,           ///< a byte the protocol does not allow; later bytes are ignored
  };

  Phase phase = Phase::kHttpHead;
  std::uint32_t at = 0;          ///< bytes of the current message (or head) taken
  std::uint8_t blank = 0;        ///< bytes of "\r\n\r\n" matched at the end of the head
  std::uint8_t addressType = 0;  ///< SOCKS5: 01 or 03
  std::uint8_t nameLength = 0;   ///< SOCKS5 by name
  bool connectMethod = false;    ///< HTTP: the request is a CONNECT
  std::uint8_t method = 0;       ///< HTTP: bytes of "CONNECT " matched, 8 once decided
  std::uint32_t address = 0;     ///< the address asked for, as it arrives
  std::uint16_t port = 0;        ///< the port asked for, as it arrives

  /// The scan of a fresh connection to a proxy labelled `label`.
  static ClientScan start(Label label);
};

/// What the proxy does once a scan step returns.
enum class ClientEvent : std::uint8_t {
  kNeedMore,      ///< every byte was taken; nothing to send yet
  kSocks5Method,  ///< the greeting is complete: choose "no authentication" (05 00)
  kSocks5Reply,   ///< the CONNECT request is complete: grant it (05 00 00 01, address, port)
  kSocks4Reply,   ///< the CONNECT request is complete: grant it (00 5A, port, address)
  kRequest,       ///< the HTTP request head is complete: the proxy may answer
  kWrong,         ///< a byte the protocol does not allow: close
};

/// One step of a scan.
struct ClientStep {
  ClientScan scan;  ///< the scan after the bytes taken
  ClientEvent event = ClientEvent::kNeedMore;
  std::size_t taken = 0;  ///< bytes of the input taken, up to the end of a completed message
};

/// Takes bytes of `got` until a message completes, a byte is wrong, or the
/// input ends. A client waits for the proxy's reply before its next message,
/// but one that does not loses nothing: the bytes after `taken` are the next
/// step's input. After kDone and kWrong every byte is taken with kNeedMore.
ClientStep scanClient(const ClientScan& scan, std::string_view got, const ClientRules& rules);

}  // namespace zulproxy::bench
