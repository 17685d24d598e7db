// The parsers of HTTP/1.1 responses: the head and a chunked body.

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

bool isOws(unsigned char c) { return c == ' ' || c == '\t'; }

// A header name's characters (RFC 9110 token).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a header value, reason phrase or chunk extension holds a byte it
// may not: NUL, or a CR other than the one before the line's LF (LF ends
// the line). Searched for rather than compared byte by byte: values are
// most of a head's bytes.
bool hasForbiddenByte(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(byteAt(s, 0))) s.remove_prefix(1);
  while (!s.empty() && isOws(byteAt(s, s.size() - 1))) s.remove_suffix(1);
  return s;
}

// --- lines -------------------------------------------------------------------

// One line of `in` from `start`: its text without the line end, whether the
// line end has come yet, and where the next line starts.
struct Line {
  std::string_view text;
  bool complete = false;
  std::size_t next = 0;
};

Line lineAt(std::string_view in, std::size_t start) {
  const std::size_t lf = in.find('\n', start);
  Line line;
  line.complete = lf != std::string_view::npos;
  line.text = in.substr(start, line.complete ? lf - start : std::string_view::npos);
  line.next = line.complete ? lf + 1 : in.size();
  // A CR last may be the first half of a CRLF still to come; one anywhere
  // else is left in the text, where it is refused.
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

// What a line check says: failed as soon as the text cannot begin a valid
// line, need more while it still can, done when the line is complete and
// valid.
Parse lineEnd(bool complete) { return complete ? Parse::kDone : Parse::kNeedMore; }
Parse cutShort(bool complete) { return complete ? Parse::kFailed : Parse::kNeedMore; }

// "HTTP/1.x NNN reason", the code 100 to 999, the space and reason optional.
Parse checkStatusLine(std::string_view text, bool complete, int& status) {
  constexpr std::string_view kShape = "HTTP/1.d ndd";  // d: a digit, n: 1 to 9
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (i == text.size()) return cutShort(complete);
    const unsigned char c = byteAt(text, i);
    const bool fits = kShape[i] == 'd'   ? isDigit(c)
                      : kShape[i] == 'n' ? isDigit(c) && c != '0'
                                         : c == byteAt(kShape, i);
    if (!fits) return Parse::kFailed;
  }
  status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  if (text.size() > kShape.size()) {
    if (text[kShape.size()] != ' ' || hasForbiddenByte(text.substr(kShape.size() + 1))) {
      return Parse::kFailed;
    }
  }
  return lineEnd(complete);
}

// "name: value", the name a token right before the colon. A line starting
// with white space (an obsolete folded continuation) is refused.
Parse checkFieldLine(std::string_view text, bool complete, std::string_view& name,
                     std::string_view& value) {
  std::size_t i = 0;
  while (i < text.size() && isTokenChar(byteAt(text, i))) ++i;
  if (i == text.size()) return cutShort(complete);
  if (i == 0 || text[i] != ':' || hasForbiddenByte(text.substr(i + 1))) return Parse::kFailed;
  name = text.substr(0, i);
  value = text.substr(i + 1);
  return lineEnd(complete);
}

// What the head's fields say about its body, gathered line by line.
struct Fields {
  bool haveLength = false;
  std::uint64_t length = 0;
  bool haveCoding = false;
  bool chunked = false;  // the last coding so far is "chunked"
  bool haveLocation = false;
  std::string_view location;
};

// One decimal number, white space around it allowed; nothing for anything
// else or a number past 64 bits.
std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  value = trimOws(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = byteAt(value, i);
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// False when the field makes the head invalid.
bool takeField(std::string_view name, std::string_view value, Fields& fields) {
  if (equalsIgnoringCase(name, "content-length")) {
    const std::optional<std::uint64_t> length = parseContentLength(value);
    if (!length) return false;
    if (fields.haveLength && fields.length != *length) return false;
    fields.haveLength = true;
    fields.length = *length;
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    // Codings are applied in order; only the last one says whether the body
    // is chunked. Empty list elements count for nothing.
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trimOws(value.substr(0, comma));
      if (!coding.empty()) {
        fields.haveCoding = true;
        fields.chunked = equalsIgnoringCase(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  } else if (equalsIgnoringCase(name, "location")) {
    if (!fields.haveLocation) {
      fields.haveLocation = true;
      fields.location = trimOws(value);
    }
  }
  return true;
}

ResponseHead finishHead(int status, std::size_t length, const Fields& fields) {
  ResponseHead head;
  head.status = status;
  head.length = length;
  head.location = fields.location;
  if (status < 200 || status == 204 || status == 304) {
    head.body = BodyKind::kNone;
  } else if (fields.haveCoding) {
    // A coding other than chunked last leaves the body's end to the close.
    head.body = fields.chunked ? BodyKind::kChunked : BodyKind::kUntilClose;
  } else if (fields.haveLength) {
    head.body = BodyKind::kLength;
    head.contentLength = fields.length;
  } else {
    head.body = BodyKind::kUntilClose;
  }
  return head;
}

// The chunk-size line: hex digits, white space, then ";" and extensions
// (ignored) or the end. Fails as soon as the size exceeds `room`, which also
// keeps it from overflowing.
Parse checkChunkSizeLine(std::string_view text, bool complete, std::size_t room,
                         std::size_t& size) {
  std::size_t i = 0;
  std::size_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = hexValue(byteAt(text, i));
    if (digit < 0) break;
    if (value > room / 16) return Parse::kFailed;
    value = value * 16 + static_cast<std::size_t>(digit);
    if (value > room) return Parse::kFailed;
  }
  if (i == 0) return cutShort(complete);
  while (i < text.size() && isOws(byteAt(text, i))) ++i;
  if (i < text.size()) {
    if (text[i] != ';' || hasForbiddenByte(text.substr(i + 1))) return Parse::kFailed;
  }
  size = value;
  return lineEnd(complete);
}

}  // namespace

// --- HTTP/1.1 response -------------------------------------------------------

HeadParse parseResponseHead(std::string_view got) {
  // Nothing past kMaxHead can end the head: once that many bytes are here,
  // a head not ended among them has failed.
  const std::string_view in = got.substr(0, kMaxHead);
  const bool full = got.size() >= kMaxHead;
  const auto stop = [full](Parse p) {
    HeadParse result;
    result.state = p == Parse::kNeedMore && full ? Parse::kFailed : p;
    return result;
  };

  Line line = lineAt(in, 0);
  int status = 0;
  if (const Parse p = checkStatusLine(line.text, line.complete, status); p != Parse::kDone) {
    return stop(p);
  }
  Fields fields;
  for (;;) {
    line = lineAt(in, line.next);
    if (line.complete && line.text.empty()) break;
    std::string_view name;
    std::string_view value;
    if (const Parse p = checkFieldLine(line.text, line.complete, name, value); p != Parse::kDone) {
      return stop(p);
    }
    if (!takeField(name, value, fields)) return stop(Parse::kFailed);
  }
  return {Parse::kDone, finishHead(status, line.next, fields)};
}

ChunkedParse decodeChunked(std::string_view got, std::span<char> out) {
  const auto stop = [](Parse p) { return ChunkedParse{p, 0, 0}; };
  std::size_t pos = 0;
  std::size_t decoded = 0;
  for (;;) {
    const Line line = lineAt(got, pos);
    std::size_t size = 0;
    const Parse p = checkChunkSizeLine(line.text, line.complete, out.size() - decoded, size);
    if (p != Parse::kDone) return stop(p);
    pos = line.next;
    if (size == 0) break;
    if (got.size() - pos < size) return stop(Parse::kNeedMore);
    std::copy_n(got.data() + pos, size, out.data() + decoded);
    pos += size;
    decoded += size;
    // The data's own line end.
    if (pos == got.size()) return stop(Parse::kNeedMore);
    if (got[pos] == '\r') {
      if (++pos == got.size()) return stop(Parse::kNeedMore);
    }
    if (got[pos] != '\n') return stop(Parse::kFailed);
    ++pos;
  }
  // Trailer fields, up to the empty line; their content is not used.
  for (;;) {
    const Line line = lineAt(got, pos);
    if (line.complete && line.text.empty()) return {Parse::kDone, line.next, decoded};
    std::string_view name;
    std::string_view value;
    if (const Parse p = checkFieldLine(line.text, line.complete, name, value); p != Parse::kDone) {
      return stop(p);
    }
    pos = line.next;
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace zulproxy::wire
