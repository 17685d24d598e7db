// libFuzzer target for the HTTP response parsers. Built and run by
// tests/fuzz/run.sh (clang, -fsanitize=fuzzer,address,undefined); not part of
// the default build.
//
// Each input goes through
//   - the head parser: a done head lies within the input and kMaxHead, ends
//     in a line feed, starts "HTTP/1.", has the status its line shows, a body
//     kind its status and fields allow, and a Location inside its own bytes;
//     with kMaxHead bytes or more and no head, it has failed;
//   - the chunked decoder, into a buffer as large as the input: a done body
//     lies within the input and the buffer, decodes the same into a buffer of
//     exactly its size, and fails in one a byte smaller;
//   - a whole response read as the probe reads it: interim 1xx heads skipped,
//     then the final head's body by its kind; done when the response's end
//     is known from its bytes.
// For all three, over the input's prefixes each answer needs more up to some
// length, then fails for every longer one or is done, from exactly its length
// on, with the same answer; bytes appended after it do not change that.
// (Inputs of more than 256 bytes are walked near their start, their end and
// their done length, and at every 127th prefix between.) Buffers are
// exactly as large as the room given, so a write past one is
// AddressSanitizer's to report. Any difference aborts with a message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.hpp"

namespace {

using zulproxy::wire::BodyKind;
using zulproxy::wire::ChunkedParse;
using zulproxy::wire::decodeChunked;
using zulproxy::wire::HeadParse;
using zulproxy::wire::kMaxHead;
using zulproxy::wire::Parse;
using zulproxy::wire::parseResponseHead;
using zulproxy::wire::ResponseHead;

[[noreturn]] void fail(const char* where, const char* what, std::string_view input) {
  std::fprintf(stderr, "response_fuzz: %s: %s (input of %zu bytes)\n", where, what, input.size());
  std::abort();
}

// One answer of any of the three readings, comparable as a whole. The
// location is kept as an offset into the parsed bytes.
struct Outcome {
  Parse state = Parse::kNeedMore;
  std::size_t length = 0;
  int status = 0;
  BodyKind body = BodyKind::kNone;
  std::uint64_t contentLength = 0;
  std::ptrdiff_t locationAt = 0;
  std::size_t locationSize = 0;
  std::size_t decoded = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(const HeadParse& h, std::string_view in) {
  Outcome o;
  o.state = h.state;
  if (h.state != Parse::kDone) return o;
  o.length = h.head.length;
  o.status = h.head.status;
  o.body = h.head.body;
  o.contentLength = h.head.contentLength;
  if (!h.head.location.empty()) {
    o.locationAt = h.head.location.data() - in.data();
    o.locationSize = h.head.location.size();
  }
  return o;
}

Outcome outcomeOf(const ChunkedParse& c) {
  Outcome o;
  o.state = c.state;
  if (c.state == Parse::kDone) {
    o.length = c.length;
    o.decoded = c.decoded;
  }
  return o;
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

void checkHead(std::string_view in, const HeadParse& h) {
  constexpr const char* kWhere = "head";
  if (h.state != Parse::kDone) {
    if (in.size() >= kMaxHead && h.state != Parse::kFailed) {
      fail(kWhere, "no head within kMaxHead bytes, yet not failed", in);
    }
    return;
  }
  const ResponseHead& head = h.head;
  if (head.length == 0 || head.length > in.size() || head.length > kMaxHead) {
    fail(kWhere, "a head's length outside the input or kMaxHead", in);
  }
  if (in[head.length - 1] != '\n') fail(kWhere, "a head not ended by a line feed", in);
  if (in.substr(0, 7) != "HTTP/1.") fail(kWhere, "a head not starting HTTP/1.", in);
  if (head.status < 100 || head.status > 999 || std::to_string(head.status) != in.substr(9, 3)) {
    fail(kWhere, "a status other than the status line's", in);
  }
  const bool bodiless = head.status < 200 || head.status == 204 || head.status == 304;
  if (bodiless != (head.body == BodyKind::kNone)) fail(kWhere, "a body kind against status", in);
  if (head.body != BodyKind::kLength && head.contentLength != 0) {
    fail(kWhere, "a content length without a length body", in);
  }
  const std::string_view loc = head.location;
  if (!loc.empty()) {
    if (loc.data() < in.data() || loc.data() + loc.size() > in.data() + head.length) {
      fail(kWhere, "a location outside the head", in);
    }
    if (isOws(loc.front()) || isOws(loc.back())) fail(kWhere, "an untrimmed location", in);
  }
}

void checkChunked(std::string_view in, const ChunkedParse& c, std::span<const char> out) {
  constexpr const char* kWhere = "chunked";
  if (c.state != Parse::kDone) {
    if (c.length != 0 || c.decoded != 0) fail(kWhere, "lengths without done", in);
    return;
  }
  // The shortest body, "0\n\n", decodes nothing from three bytes.
  if (c.length > in.size() || c.decoded > out.size() || c.decoded + 3 > c.length) {
    fail(kWhere, "lengths outside the input or the buffer", in);
  }
  std::vector<char> exact(c.decoded);
  const ChunkedParse again = decodeChunked(in, exact);
  if (outcomeOf(again) != outcomeOf(c) ||
      (c.decoded != 0 && std::memcmp(exact.data(), out.data(), c.decoded) != 0)) {
    fail(kWhere, "another answer in a buffer of the body's size", in);
  }
  if (c.decoded != 0) {
    std::vector<char> smaller(c.decoded - 1);
    if (decodeChunked(in, smaller).state != Parse::kFailed) {
      fail(kWhere, "a body taken into too small a buffer", in);
    }
  }
}

// The response as the probe reads it: interim heads skipped, then the body
// by the final head's kind. Done with the response's whole length; need
// more while its end is not known, which for a body up to the close is
// always.
Outcome walk(std::string_view in, std::span<char> out) {
  std::size_t pos = 0;
  Outcome o;
  ResponseHead head;
  for (;;) {
    const HeadParse h = parseResponseHead(in.substr(pos));
    if (h.state != Parse::kDone) {
      o.state = h.state;
      return o;
    }
    if (h.head.length == 0 || h.head.length > in.size() - pos) {
      fail("walk", "a head's length outside the rest", in);
    }
    pos += h.head.length;
    head = h.head;
    if (head.status >= 200) break;
  }
  o.status = head.status;
  o.body = head.body;
  o.contentLength = head.contentLength;
  const std::size_t rest = in.size() - pos;
  switch (head.body) {
    case BodyKind::kNone:
      o.state = Parse::kDone;
      o.length = pos;
      break;
    case BodyKind::kLength:
      if (head.contentLength <= rest) {
        o.state = Parse::kDone;
        o.length = pos + static_cast<std::size_t>(head.contentLength);
      }
      break;
    case BodyKind::kChunked: {
      const ChunkedParse c = decodeChunked(in.substr(pos), out);
      checkChunked(in.substr(pos), c, out);
      o.state = c.state;
      if (c.state == Parse::kDone) {
        o.length = pos + c.length;
        o.decoded = c.decoded;
      }
      break;
    }
    case BodyKind::kUntilClose:
      break;
  }
  return o;
}

// Which proper prefixes of an input of n bytes are tried: every one of a
// short input; of a long one, those near its start, its end and `mark`, and
// every 127th between.
bool tried(std::size_t k, std::size_t n, std::size_t mark) {
  constexpr std::size_t kNear = 32;
  return n <= 256 || k < kNear || k + kNear >= n || (k + kNear >= mark && k <= mark + kNear) ||
         k % 127 == 0;
}

template <typename ParseFn>
void checkPrefixes(const char* where, std::string_view in, const Outcome& whole, ParseFn parse) {
  const std::size_t mark = whole.state == Parse::kDone ? whole.length : kMaxHead;
  bool failedBefore = false;
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (!tried(k, in.size(), mark)) continue;
    const Outcome got = parse(in.substr(0, k));
    switch (whole.state) {
      case Parse::kNeedMore:
        if (got.state != Parse::kNeedMore)
          fail(where, "a prefix of an unfinished answer settled", in);
        break;
      case Parse::kDone:
        if (k < whole.length ? got.state != Parse::kNeedMore : got != whole) {
          fail(where, "a prefix of a done answer disagrees", in);
        }
        break;
      case Parse::kFailed:
        if (got.state == Parse::kDone) fail(where, "a prefix of a failed answer is done", in);
        if (failedBefore && got.state != Parse::kFailed)
          fail(where, "a failed answer recovered", in);
        failedBefore = got.state == Parse::kFailed;
        break;
    }
  }
  if (whole.state == Parse::kNeedMore) return;
  // What follows a settled answer does not matter: more bytes of every kind,
  // or, after a done one, its own bytes with the rest replaced by others.
  std::string longer(in);
  longer += "\r\n\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
  if (parse(longer) != whole) fail(where, "bytes after a settled answer changed it", in);
  if (whole.state == Parse::kDone) {
    std::string other(in.substr(0, whole.length));
    for (std::size_t i = whole.length; i < in.size(); ++i) other += static_cast<char>(~in[i]);
    other += '\n';
    if (parse(other) != whole) fail(where, "bytes after a done answer changed it", in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Decoded bodies are smaller than their input; longer inputs than this one
  // come only from the extension checks, a few bytes more.
  std::vector<char> out(size + 64);

  const auto head = [](std::string_view bytes) {
    const HeadParse h = parseResponseHead(bytes);
    checkHead(bytes, h);
    return outcomeOf(h, bytes);
  };
  checkPrefixes("head", in, head(in), head);

  const auto chunked = [&out](std::string_view bytes) {
    const ChunkedParse c = decodeChunked(bytes, out);
    checkChunked(bytes, c, out);
    return outcomeOf(c);
  };
  checkPrefixes("chunked", in, chunked(in), chunked);

  const auto response = [&out](std::string_view bytes) { return walk(bytes, out); };
  checkPrefixes("walk", in, response(in), response);
  return 0;
}
