#pragma once

// What a probe reads off the network, as pure functions over the bytes
// received so far: the SOCKS replies and the HTTP response. None of them
// reads past the bytes it is given, allocates, or throws; every answer that
// is malformed, too long or cut short ends as kFailed or kNeedMore, and the
// probe's deadline ends a kNeedMore that never completes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/address.hpp"

namespace zulproxy::wire {

/// How far a parser got with the bytes it was given.
enum class Parse {
  kNeedMore,  ///< nothing wrong yet; more bytes are needed
  kFailed,    ///< the bytes cannot be a valid answer
  kDone,      ///< complete; see the result's length
};

/// A parse and, when done, how many bytes of the input it took.
struct Parsed {
  Parse state = Parse::kNeedMore;
  std::size_t length = 0;
};

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// --- SOCKS ------------------------------------------------------------------

/// The SOCKS5 greeting: version 5, one method offered, 00 (no authentication).
inline constexpr std::string_view kSocks5Greeting{"\x05\x01\x00", 3};

/// The proxy's method choice (2 bytes): failed for a version other than 5 or
/// method FF; any other method is taken, with no sub-negotiation.
Parsed parseSocks5Choice(std::string_view got);

/// Writes the SOCKS5 CONNECT request for `host`:`port` into `out`: an IPv4
/// literal as type 01, a bracketless IPv6 literal as type 04 (both as
/// inet_pton reads them, so "01.2.3.4" is no literal), any other name as
/// type 03 unresolved. Returns its length, or 0 when `host` is empty or
/// longer than 255 bytes, or `out` is too small (262 bytes always suffice).
std::size_t socks5Connect(std::string_view host, std::uint16_t port, std::span<char> out);

/// The SOCKS5 CONNECT reply: version 5, reply 00, reserved 00, then an
/// address of type 01 (4 bytes), 03 (a length byte and that many) or 04
/// (16 bytes), then 2 port bytes. Done with the reply's length; failed for
/// any other version, reply code, reserved byte or address type, as soon as
/// the wrong byte is here. A name of length 0 is taken.
Parsed parseSocks5Reply(std::string_view got);

/// Writes the SOCKS4 CONNECT request (9 bytes: version 4, command 1, the
/// port and the IPv4 address a.b.c.d given as a << 24 | b << 16 | c << 8 | d,
/// both sent high byte first, an empty user id) into `out`;
/// returns 9, or 0 when `out` is shorter.
std::size_t socks4Connect(std::uint32_t ipv4, std::uint16_t port, std::span<char> out);

/// The SOCKS4 reply, 8 bytes: done when its version byte is 0 and its code
/// 90 (granted); failed for anything else, as soon as the wrong byte is here.
Parsed parseSocks4Reply(std::string_view got);

// --- HTTP/1.1 response ------------------------------------------------------

/// Heads longer than this (status line and headers with the blank line)
/// make the answer fail.
inline constexpr std::size_t kMaxHead = 8192;

/// How a response's body is delimited.
enum class BodyKind {
  kNone,        ///< no body: 1xx, 204, 304
  kLength,      ///< Content-Length bytes
  kChunked,     ///< Transfer-Encoding chunked (the last coding)
  kUntilClose,  ///< everything up to the end of the connection
};

/// One response head.
struct ResponseHead {
  int status = 0;          ///< 100 to 999
  std::size_t length = 0;  ///< bytes of the head, blank line included
  BodyKind body = BodyKind::kNone;
  std::uint64_t contentLength = 0;  ///< with kLength
  std::string_view location;        ///< the Location value, trimmed; empty if none
};

/// The result of `parseResponseHead`.
struct HeadParse {
  Parse state = Parse::kNeedMore;
  ResponseHead head;  ///< with kDone; `location` points into the input
};

/// Parses the first response head in `got`: a status line "HTTP/1.x NNN
/// reason" and header lines "name: value", each ended by CRLF or a bare LF,
/// up to an empty line. An interim 1xx head is returned like any other (the
/// caller skips it). Failed when the status line or a header line is
/// malformed (a name that is not a token, a folded continuation line, NUL or
/// a CR inside a line), Content-Length is not one decimal number (repeats
/// must agree; checked whatever the status), or no blank line comes within
/// `kMaxHead` bytes. The last Transfer-Encoding coding decides: chunked, or
/// any other one leaves the body to the connection's end; Content-Length
/// counts only without it. The first Location wins.
HeadParse parseResponseHead(std::string_view got);

/// Decodes a chunked body at the start of `got` into `out`: chunk sizes in
/// hex (white space after them tolerated, extensions after ';' ignored),
/// data, CRLF or LF, the last chunk 0 and any trailer field lines up to the
/// empty line. Done with `length` the bytes of `got` taken, and `decoded`
/// the body's size in `out`; failed when the framing is malformed or the
/// body does not fit in `out` (as soon as a chunk size says so). `out` may
/// be written to also when the answer is not done.
struct ChunkedParse {
  Parse state = Parse::kNeedMore;
  std::size_t length = 0;
  std::size_t decoded = 0;
};
ChunkedParse decodeChunked(std::string_view got, std::span<char> out);

/// True for the statuses that redirect when they carry a Location: 301,
/// 302, 303, 307 and 308.
bool isRedirect(int status);

}  // namespace zulproxy::wire
