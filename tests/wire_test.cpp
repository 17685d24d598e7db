/*
 * Checks the SOCKS handshakes, HTTP response heads, chunked bodies and redirect statuses handled
 * by the wire code against byte-exact tables. Thin wrappers turn the different parser results into
 * one comparable Outcome, so a single prefix check serves all the parsers. Each parser test takes
 * a table entry whole first, then hands the same bytes and parser to expectPrefixesAgree, which
 * cuts them short and appends to them. The request builder tests instead compare the bytes written
 * and look for damage to the filler behind them. The tests share only constants and build their
 * own inputs and buffers, so they can run in any order.
 */
#include "wire/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zulproxy::wire {
namespace {

using namespace std::string_literals;

// What a parse gave, in a form one can compare and print: its state, its
// length when done, and what else it reported (head fields, decoded bytes).
struct Outcome {
  Parse state = Parse::kNeedMore;
  // Stays 0 unless the state is done; the outcomeOf overloads drop any length that comes with
  // another state, so no test depends on it.
  std::size_t length = 0;
  std::string detail;
  // EXPECT_EQ and ASSERT_EQ use this, so two done outcomes match only if state, length and detail
  // all agree.
  bool operator==(const Outcome&) const = default;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Parse gains one. The "?" is reached only by a value that matches none of the cases.
std::string stateName(Parse state) {
  switch (state) {
    case Parse::kNeedMore:
      return "need more";
    case Parse::kFailed:
      return "failed";
    case Parse::kDone:
      return "done";
  }
  return "?";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Outcome; elsewhere a failure would show the object's raw bytes. PrintToString escapes the
// detail, which keeps control bytes and NULs in decoded data readable.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << stateName(o.state);
  if (o.state == Parse::kDone) *os << " " << o.length << " " << testing::PrintToString(o.detail);
}

// Serves the three SOCKS parsers, which report nothing beyond state and length, so the detail
// stays empty.
Outcome outcomeOf(const Parsed& p) {
  return p.state == Parse::kDone ? Outcome{p.state, p.length, {}} : Outcome{p.state, 0, {}};
}

std::string bodyName(BodyKind body) {
  switch (body) {
    case BodyKind::kNone:
      return "none";
    case BodyKind::kLength:
      return "length";
    case BodyKind::kChunked:
      return "chunked";
    case BodyKind::kUntilClose:
      return "until close";
  }
  return "?";
}

// The head's fields; the location by where it sits in `in`, so that the same
// head found in a longer input compares equal.
Outcome outcomeOf(const HeadParse& h, std::string_view in) {
  if (h.state != Parse::kDone) return {h.state, 0, {}};
  const ResponseHead& head = h.head;
  // For a plain 200 with "Content-Length: 5" this gives "200 length 5". The length is written for
  // every body kind, so the tables also pin it to 0 where the body is chunked, absent or runs
  // until close.
  std::string detail = std::to_string(head.status) + " " + bodyName(head.body) + " " +
                       std::to_string(head.contentLength);
  // A missing location and one that is blank after trimming look the same here: neither adds
  // anything to the detail. Skipping them also avoids pointer arithmetic on an empty view, whose
  // data need not point into the input.
  if (!head.location.empty()) {
    // The subtraction is meaningful only if the location is a view into the very buffer passed as
    // `in`, so callers must hand over the same bytes they parsed. The result is signed, so a view
    // that starts before the buffer shows up as negative.
    const auto offset = head.location.data() - in.data();
    EXPECT_GE(offset, 0);
    // The location must end inside the head itself, not merely inside the input, which may run on
    // into a body.
    EXPECT_LE(static_cast<std::size_t>(offset) + head.location.size(), head.length);
    detail += " location@" + std::to_string(offset) + "+" + std::to_string(head.location.size());
  }
  return {h.state, head.length, detail};
}

// `out` must be the same buffer the decoder wrote to. The decoded bytes are copied into the
// outcome because the next parse writes over that buffer, while the earlier outcome is still
// needed for comparison.
Outcome outcomeOf(const ChunkedParse& c, std::span<const char> out) {
  if (c.state != Parse::kDone) return {c.state, 0, {}};
  EXPECT_LE(c.decoded, out.size());
  return {c.state, c.length, std::string(out.data(), c.decoded)};
}

const Outcome kNeedMore{Parse::kNeedMore, 0, {}};
const Outcome kFailed{Parse::kFailed, 0, {}};

// What lets the probe parse again each time bytes arrive: over the prefixes
// of `input`, the answers are "need more" up to some length, then either
// "failed" for every longer prefix or, from exactly the done length on, the
// same done answer; and bytes appended after the input change neither.
// Inputs of kilobytes are walked at every prefix near their start, their
// end and their done length, and at every 16th one between.
template <typename ParseFn>
void expectPrefixesAgree(std::string_view input, ParseFn parse) {
  // Many table entries pass through this one function, so the trace names the input that an
  // assertion below failed on.
  SCOPED_TRACE("input " + testing::PrintToString(std::string(input)));
  // The answer for the full input is the reference for every shorter and longer one. The parser is
  // called afresh each time and gets all the bytes so far, never just the new ones.
  const Outcome whole = parse(input);
  const std::size_t n = input.size();
  if (whole.state == Parse::kDone) {
    // A done length beyond the input would slip through the loop below, since every k would then
    // count as short of it and only "need more" would be asked for. ASSERT macros return from the
    // function they stand in, so this helper must return void, and a failure ends the check of
    // this input only.
    ASSERT_LE(whole.length, n);
  }
  // Written with additions because the values are unsigned: for a done length of 19, `at - 64`
  // would wrap to a huge number and no prefix would count as near.
  const auto near = [](std::size_t k, std::size_t at) { return k + 64 >= at && k <= at + 64; };
  const auto sampled = [&](std::size_t k) {
    // Inputs of up to 1024 bytes are walked in full. The dense stretches cover the places where an
    // answer is likely to change: the first line, the end of the input and the done length.
    return n <= 1024 || k < 512 || k + 512 >= n || k % 16 == 0 ||
           (whole.state == Parse::kDone && near(k, whole.length));
  };
  // Carries the failure from one sampled prefix to the next, so that a parser which fails and then
  // recovers as bytes arrive is caught.
  bool failedBefore = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!sampled(k)) continue;
    const Outcome got = parse(input.substr(0, k));
    switch (whole.state) {
      case Parse::kNeedMore:
        // If the whole input is still incomplete, no prefix of it may already be done or failed.
        ASSERT_EQ(got, kNeedMore) << "prefix of " << k << " bytes";
        break;
      case Parse::kDone:
        // Takes the done length as the exact turning point. For the six bytes 05 00 05 00 00 01
        // given to socks5Choice the length is 2, so prefixes of 0 and 1 bytes need more, and those
        // of 2 to 5 bytes give done with length 2.
        ASSERT_EQ(got, k < whole.length ? kNeedMore : whole) << "prefix of " << k << " bytes";
        break;
      case Parse::kFailed:
        // The point of failure is left open here, since a parser may need several bytes before it
        // can tell. Cases that pin an early failure do so with a short input of their own, such as
        // "HTTP/2" in the status line test.
        if (failedBefore) {
          ASSERT_EQ(got, kFailed) << "prefix of " << k << " bytes";
        }
        ASSERT_NE(got.state, Parse::kDone) << "prefix of " << k << " bytes";
        failedBefore = got.state == Parse::kFailed;
        break;
    }
  }
  // An incomplete input may rightly become done or failed once more bytes follow, so the tails
  // below say nothing about it.
  if (whole.state == Parse::kNeedMore) return;
  // Each tail could tempt a parser to read on: line ends, a NUL, a stray letter, a last chunk,
  // another response head and the start of a SOCKS5 reply. The s suffix matters for those holding
  // a NUL, which would otherwise end the string early.
  const std::string tails[] = {"\r\n"s,
                               "\n"s,
                               "\0"s,
                               "\r\n\r\n"s,
                               "x"s,
                               "0\r\n\r\n"s,
                               "HTTP/1.1 200 OK\r\n\r\n"s,
                               "\x05\x00\x00\x01"s};
  for (const std::string& tail : tails) {
    const std::string longer = std::string(input) + tail;
    EXPECT_EQ(parse(longer), whole) << "followed by " << testing::PrintToString(tail);
  }
}

// This wrapper and the three after it give their parsers the same shape, string_view in and
// Outcome out, which expectPrefixesAgree needs for its ParseFn.
Outcome socks5Choice(std::string_view in) { return outcomeOf(parseSocks5Choice(in)); }
Outcome socks5Reply(std::string_view in) { return outcomeOf(parseSocks5Reply(in)); }
Outcome socks4Reply(std::string_view in) { return outcomeOf(parseSocks4Reply(in)); }
// `in` is passed twice because the location's offset is measured from the start of the bytes that
// were parsed.
Outcome responseHead(std::string_view in) { return outcomeOf(parseResponseHead(in), in); }

Outcome done(std::size_t length, std::string detail = {}) {
  return {Parse::kDone, length, std::move(detail)};
}
struct ByteCase {
  // Holds raw bytes, NULs included. A literal with a NUL inside needs the s suffix: without it
  // "\x05\x00" would arrive as the single byte 05 and test something else.
  std::string got;
  Outcome want;
};

// --- SOCKS5 -----------------------------------------------------------------

TEST(WireSocks5, MethodChoice) {
  // The first byte has to be 05, and a wrong one fails at once, without waiting for the second.
  // Only two bytes are ever consumed, so whatever the proxy sends next stays for the following
  // parse.
  const ByteCase cases[] = {
      {""s, kNeedMore},
      {"\x05"s, kNeedMore},
      {"\x05\x00"s, done(2)},
      {"\x05\x02"s, done(2)},  // any method but FF is taken as it is
      {"\x05\x80"s, done(2)},
      {"\x05\x00\x05\x00\x00\x01"s, done(2)},  // the CONNECT reply already behind it
      {"\x05\xff"s, kFailed},                  // no acceptable method
      {"\x04"s, kFailed},
      {"\x04\x00"s, kFailed},
      {"\x00\x5a"s, kFailed},
      {"HTTP/1.1 400 Bad Request\r\n"s, kFailed},
  };
  for (const ByteCase& c : cases) {
    EXPECT_EQ(socks5Choice(c.got), c.want) << testing::PrintToString(c.got);
    expectPrefixesAgree(c.got, socks5Choice);
  }
}

// The CONNECT request for a name, as it must look byte by byte.
std::string nameRequest(const std::string& host, std::string_view port) {
  // The name's length goes out as a single byte, so `host` may have at most 255 characters. The
  // port is passed as two ready-made bytes, high byte first, which keeps the expected byte order
  // spelled out in the table: 80 is 00 50.
  return "\x05\x01\x00\x03"s + static_cast<char>(host.size()) + host + std::string(port);
}

TEST(WireSocks5, ConnectRequest) {
  struct Case {
    std::string host;
    std::uint16_t port;
    // The size of the span offered to the builder, not of the buffer behind it.
    std::size_t room;
    std::string want;  // empty: refused (0)
  };
  // The longest name its length byte can describe. The request then takes 4 + 1 + 255 + 2 = 262
  // bytes, so a room of 262 just suffices and 261 is refused. One more character is refused even
  // with 300 bytes of room.
  const std::string longest(255, 'a');
  // The fixed start of a request with an IPv6 address. With 16 address bytes and 2 port bytes the
  // whole is 22 bytes long, hence the pair of "::" cases with room 22 and 21.
  const std::string v6 = "\x05\x01\x00\x04"s;
  const Case cases[] = {
      {"1.2.3.4", 80, 262, "\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s},
      {"255.255.255.255", 65535, 262, "\x05\x01\x00\x01\xff\xff\xff\xff\xff\xff"s},
      {"0.0.0.0", 0, 262, "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"10.0.0.1", 1080, 10, "\x05\x01\x00\x01\x0a\x00\x00\x01\x04\x38"s},
      {"10.0.0.1", 1080, 9, ""},
      // Not IPv4 literals, so names the proxy resolves.
      {"01.2.3.4", 80, 262, nameRequest("01.2.3.4", "\x00\x50"s)},
      {"1.2.3", 80, 262, nameRequest("1.2.3", "\x00\x50"s)},
      {"1.2.3.4.5", 80, 262, nameRequest("1.2.3.4.5", "\x00\x50"s)},
      {"256.1.1.1", 80, 262, nameRequest("256.1.1.1", "\x00\x50"s)},
      {"1.2.3.4.", 80, 262, nameRequest("1.2.3.4.", "\x00\x50"s)},
      {"1..2.3", 80, 262, nameRequest("1..2.3", "\x00\x50"s)},
      {" 1.2.3.4", 80, 262, nameRequest(" 1.2.3.4", "\x00\x50"s)},
      {"example.com", 443, 262,
       "\x05\x01\x00\x03\x0b"s
       "example.com\x01\xbb"s},
      {"h", 8080, 8, "\x05\x01\x00\x03\x01h\x1f\x90"s},
      {"h", 8080, 7, ""},
      {longest, 1, 262, nameRequest(longest, "\x00\x01"s)},
      {longest, 1, 261, ""},
      {longest + "a", 1, 300, ""},
      {"", 80, 262, ""},
      // IPv6 literals.
      {"::1", 80, 262, v6 + std::string(15, '\0') + "\x01\x00\x50"s},
      {"::", 80, 22, v6 + std::string(16, '\0') + "\x00\x50"s},
      {"::", 80, 21, ""},
      {"2001:db8::8a2e:370:7334", 443, 262,
       v6 + "\x20\x01\x0d\xb8"s + std::string(6, '\0') + "\x8a\x2e\x03\x70\x73\x34\x01\xbb"s},
      {"1:2:3:4:5:6:7:8", 1, 262,
       v6 + "\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x01"s},
      {"FE80::A:b", 1, 262, v6 + "\xfe\x80"s + std::string(10, '\0') + "\x00\x0a\x00\x0b\x00\x01"s},
      {"1:2:3:4:5:6:7::", 1, 262,
       v6 + "\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x00\x00\x01"s},
      {"::2:3:4:5:6:7:8", 1, 262,
       v6 + "\x00\x00\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x01"s},
      {"::ffff:192.0.2.1", 1, 262,
       v6 + std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x01\x00\x01"s},
      {"1:2:3:4:5:6:1.2.3.4", 1, 262,
       v6 + "\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x01\x02\x03\x04\x00\x01"s},
      {"0000:0:00:000::0001", 1, 262, v6 + std::string(15, '\0') + "\x01\x00\x01"s},
      // Colons, but not IPv6: names.
      {"1:2:3:4:5:6:7:8:9", 1, 262, nameRequest("1:2:3:4:5:6:7:8:9", "\x00\x01"s)},
      {"1:2:3:4:5:6:7", 1, 262, nameRequest("1:2:3:4:5:6:7", "\x00\x01"s)},
      {"1:2:3:4:5:6:7:8::", 1, 262, nameRequest("1:2:3:4:5:6:7:8::", "\x00\x01"s)},
      {"::1:2:3:4:5:6:7:8", 1, 262, nameRequest("::1:2:3:4:5:6:7:8", "\x00\x01"s)},
      {"1::2::3", 1, 262, nameRequest("1::2::3", "\x00\x01"s)},
      {":::", 1, 262, nameRequest(":::", "\x00\x01"s)},
      {":1::", 1, 262, nameRequest(":1::", "\x00\x01"s)},
      {"1::2:", 1, 262, nameRequest("1::2:", "\x00\x01"s)},
      {":", 1, 262, nameRequest(":", "\x00\x01"s)},
      {"12345::", 1, 262, nameRequest("12345::", "\x00\x01"s)},
      {"g::1", 1, 262, nameRequest("g::1", "\x00\x01"s)},
      {"[::1]", 1, 262, nameRequest("[::1]", "\x00\x01"s)},
      {"fe80::1%eth0", 1, 262, nameRequest("fe80::1%eth0", "\x00\x01"s)},
      {"::1.2.3", 1, 262, nameRequest("::1.2.3", "\x00\x01"s)},
      {"::01.2.3.4", 1, 262, nameRequest("::01.2.3.4", "\x00\x01"s)},
      {"::1.2.3.4:5", 1, 262, nameRequest("::1.2.3.4:5", "\x00\x01"s)},
      {"1:2:3:4:5:6:7:1.2.3.4", 1, 262, nameRequest("1:2:3:4:5:6:7:1.2.3.4", "\x00\x01"s)},
      {"1:2:3:4:5:6::1.2.3.4", 1, 262, nameRequest("1:2:3:4:5:6::1.2.3.4", "\x00\x01"s)},
      {"1.2.3.4:80", 1, 262, nameRequest("1.2.3.4:80", "\x00\x01"s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.host) + " room " + std::to_string(c.room));
    // Bytes past the request must stay as they were.
    std::vector<char> out(c.room + 4, '\x7e');
    const std::size_t n = socks5Connect(c.host, c.port, std::span<char>(out.data(), c.room));
    // A refusal returns 0, which makes the left side empty and so equal to the empty `want` of the
    // refused cases.
    EXPECT_EQ(std::string(out.data(), n), c.want);
    // Starts at n, so it covers the unused part of the room as well as the four filler bytes
    // beyond it. After a refusal nothing is checked, so the buffer's contents are unspecified
    // then.
    for (std::size_t i = n; i < out.size() && n != 0; ++i) ASSERT_EQ(out[i], '\x7e') << i;
  }
}

TEST(WireSocks5, ConnectReply) {
  // A reply is framed by its address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 16 + 2 = 22 for
  // IPv6, and 4 + 1 + n + 2 for a name of n bytes, so "localhost" gives 16.
  const std::string v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  const std::string v6 = "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x04\x38"s;
  // The parser must judge each byte as it comes: 05 05 is already a failure, although a full reply
  // would be longer. The address and port are only measured, since their values appear nowhere in
  // the outcome.
  const ByteCase cases[] = {
      {v4, done(10)},
      {v4 + "HTTP/1.1 200 OK\r\n"s, done(10)},
      {v4.substr(0, 9), kNeedMore},
      {v6, done(22)},
      {v6.substr(0, 21), kNeedMore},
      {"\x05\x00\x00\x03\x09"s
       "localhost\x04\x38"s,
       done(16)},
      {"\x05\x00\x00\x03\x09"s
       "localhost\x04"s,
       kNeedMore},
      {"\x05\x00\x00\x03\x00\x04\x38"s, done(7)},  // an empty name is odd but framed
      {"\x05\x00\x00\x03\xff"s + std::string(255, 'n') + "\x00\x50"s, done(262)},
      {"\x05\x00\x00\x03"s, kNeedMore},
      {"\x05\x00\x00"s, kNeedMore},
      {""s, kNeedMore},
      // Refusals and strangers, failed from the first wrong byte.
      {"\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s, kFailed},  // general failure
      {"\x05\x05"s, kFailed},                                  // connection refused
      {"\x05\x00\x01"s, kFailed},                              // reserved byte set
      {"\x05\x00\x00\x02"s, kFailed},                          // no such address type
      {"\x05\x00\x00\x00"s, kFailed},
      {"\x05\x00\x00\x05"s, kFailed},
      {"\x04"s, kFailed},
      {"\x00\x5a\x00\x00\x00\x00\x00\x00"s, kFailed},  // a SOCKS4 reply
      {"HTTP/1.0 400 Bad Request\r\n\r\n"s, kFailed},
  };
  for (const ByteCase& c : cases) {
    EXPECT_EQ(socks5Reply(c.got), c.want) << testing::PrintToString(c.got);
    expectPrefixesAgree(c.got, socks5Reply);
  }
}

// --- SOCKS4 -----------------------------------------------------------------

TEST(WireSocks4, ConnectRequest) {
  struct Case {
    // Given as a number whose highest byte is sent first: 0x7f000001 goes out as 7f 00 00 01.
    std::uint32_t ipv4;
    std::uint16_t port;
    std::size_t room;
    std::string want;  // empty: refused (0)
  };
  // Unlike in SOCKS5, the port precedes the address, so 8080 appears as 1f 90 right after the
  // first two bytes. The closing 00 ends an empty user id and brings the request to 9 bytes; 8
  // bytes of room are refused.
  const Case cases[] = {
      {0x7f000001, 8080, 9, "\x04\x01\x1f\x90\x7f\x00\x00\x01\x00"s},
      {0x01020304, 80, 64, "\x04\x01\x00\x50\x01\x02\x03\x04\x00"s},
      {0xffffffff, 65535, 9, "\x04\x01\xff\xff\xff\xff\xff\xff\x00"s},
      {0x01020304, 80, 8, ""},
      {0x01020304, 80, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.room + 4, '\x7e');
    const std::size_t n = socks4Connect(c.ipv4, c.port, std::span<char>(out.data(), c.room));
    EXPECT_EQ(std::string(out.data(), n), c.want) << c.ipv4 << " room " << c.room;
    for (std::size_t i = n; i < out.size() && n != 0; ++i) ASSERT_EQ(out[i], '\x7e') << i;
  }
}

TEST(WireSocks4, ConnectReply) {
  // Only the first two bytes decide the result. The other six may hold anything, but they must
  // have arrived before the reply is done; a code other than 5a fails without waiting for them.
  const ByteCase cases[] = {
      {"\x00\x5a\x00\x00\x00\x00\x00\x00"s, done(8)},
      {"\x00\x5a\x1f\x90\x7f\x00\x00\x01"s, done(8)},
      {"\x00\x5a\x00\x00\x00\x00\x00\x00HTTP/1.1 200 OK\r\n"s, done(8)},
      {"\x00\x5a\x00\x00\x00\x00\x00"s, kNeedMore},
      {"\x00\x5a"s, kNeedMore},
      {"\x00"s, kNeedMore},
      {""s, kNeedMore},
      {"\x00\x5b\x00\x00\x00\x00\x00\x00"s, kFailed},  // rejected
      {"\x00\x5c"s, kFailed},
      {"\x00\x5d"s, kFailed},
      {"\x00\x00"s, kFailed},
      {"\x04\x5a\x00\x00\x00\x00\x00\x00"s, kFailed},  // the version byte of a request
      {"\x05\x00"s, kFailed},                          // a SOCKS5 proxy's choice
      {"HTTP/1.1 400 Bad Request\r\n"s, kFailed},
  };
  for (const ByteCase& c : cases) {
    EXPECT_EQ(socks4Reply(c.got), c.want) << testing::PrintToString(c.got);
    expectPrefixesAgree(c.got, socks4Reply);
  }
}

// --- HTTP response head -----------------------------------------------------

TEST(WireHead, StatusLine) {
  // A bare LF ends a line as well as CR LF does, but a CR followed by anything else fails. The
  // status has exactly three digits and starts at 100, so 099 and 2000 fail while 999 passes. The
  // reason may be missing or hold odd bytes, though not a NUL.
  const ByteCase cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", done(19, "200 until close 0")},
      {"HTTP/1.0 404 Not Found\n\n", done(24, "404 until close 0")},
      {"HTTP/1.1 204\r\n\r\n", done(16, "204 none 0")},  // no reason, no space
      {"HTTP/1.1 200 \r\n\r\n", done(17, "200 until close 0")},
      {"HTTP/1.1 302 Moved \t Temporarily\r\n\r\n", done(36, "302 until close 0")},
      {"HTTP/1.1 200 \xc3\x9c\x01\x7f\r\n\r\n", done(21, "200 until close 0")},
      {"HTTP/1.9 999 x\r\n\r\n", done(18, "999 until close 0")},
      {"HTTP/1.1 100 Continue\r\n\r\n", done(25, "100 none 0")},
      // Not an HTTP/1 status line.
      {"HTTP/2 200\r\n\r\n", kFailed},
      {"HTTP/2.0 200 OK\r\n\r\n", kFailed},
      {"HTTP/1.x 200 OK\r\n\r\n", kFailed},
      {"http/1.1 200 OK\r\n\r\n", kFailed},
      {"HTTP/1.10 200 OK\r\n\r\n", kFailed},
      {"HTTP/1.1 099 Low\r\n\r\n", kFailed},
      {"HTTP/1.1 20 OK\r\n\r\n", kFailed},
      {"HTTP/1.1 2000\r\n\r\n", kFailed},
      {"HTTP/1.1 200OK\r\n\r\n", kFailed},
      {"HTTP/1.1  200 OK\r\n\r\n", kFailed},
      {"HTTP/1.1\t200 OK\r\n\r\n", kFailed},
      {"HTTP/1.1 2x0 OK\r\n\r\n", kFailed},
      {"HTTP/1.1\r\n\r\n", kFailed},
      {"ICY 200 OK\r\n\r\n", kFailed},
      {"<html><body>hello</body></html>\n\n", kFailed},  // an HTTP/0.9 answer
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", kFailed},
      {" HTTP/1.1 200 OK\r\n\r\n", kFailed},
      {"HTTP/1.1 200 O\rK\r\n\r\n", kFailed},  // CR inside the line
      {"HTTP/1.1 200 OK\r\r\n\r\n", kFailed},
      {"HTTP/1.1 200 O\0K\r\n\r\n"s, kFailed},
      // Cut short, and failed early when the bytes so far cannot fit.
      {"", kNeedMore},
      {"HTTP/1.", kNeedMore},
      {"HTTP/1.1 20", kNeedMore},
      {"HTTP/1.1 200", kNeedMore},
      {"HTTP/1.1 200 OK", kNeedMore},
      {"HTTP/1.1 200 OK\r", kNeedMore},
      {"HTTP/1.1 200 OK\r\n", kNeedMore},
      {"HTTP/1.1 200 OK\r\n\r", kNeedMore},
      {"HTTP/2", kFailed},
      {"SSH-2.0-OpenSSH_9.2", kFailed},
      {"HTTP/1.1 200 OK\rX", kFailed},
  };
  for (const ByteCase& c : cases) {
    EXPECT_EQ(responseHead(c.got), c.want) << testing::PrintToString(c.got);
    expectPrefixesAgree(c.got, responseHead);
  }
}

// Header lines after "HTTP/1.1 <status> Abc\r\n" (18 bytes with a three-letter
// reason): how they frame the body, and which are malformed.
TEST(WireHead, Fields) {
  struct Case {
    std::string status;
    std::string fields;  // the header lines, blank line included
    Outcome want;        // length counted from the start of `fields`
  };
  // Repeated Content-Length fields must agree in value, not in spelling, so 5 and 005 pass. The
  // largest value is 18446744073709551615, the top of an unsigned 64-bit number; one more has to
  // fail instead of wrapping to 0. A head is done at its own blank line, so what follows a 100
  // response is left for a separate parse.
  const Case cases[] = {
      {"200", "Content-Length: 5\r\n\r\n", done(21, "200 length 5")},
      {"200", "content-length:5\r\n\r\n", done(20, "200 length 5")},
      {"200", "CONTENT-LENGTH: \t 5 \t\r\n\r\n", done(25, "200 length 5")},
      {"200", "Content-Length: 0\r\n\r\n", done(21, "200 length 0")},
      {"200", "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", done(40, "200 length 5")},
      {"200", "Content-Length: 5\r\nContent-Length: 005\r\n\r\n", done(42, "200 length 5")},
      {"200", "Content-Length: 18446744073709551615\r\n\r\n",
       done(40, "200 length 18446744073709551615")},
      {"200", "Content-Length: 18446744073709551616\r\n\r\n", kFailed},
      {"200", "Content-Length: 99999999999999999999\r\n\r\n", kFailed},
      {"200", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kFailed},
      {"200", "Content-Length: 5, 5\r\n\r\n", kFailed},
      {"200", "Content-Length: 5 5\r\n\r\n", kFailed},
      {"200", "Content-Length: \r\n\r\n", kFailed},
      {"200", "Content-Length: 5a\r\n\r\n", kFailed},
      {"200", "Content-Length: -1\r\n\r\n", kFailed},
      {"200", "Content-Length: +5\r\n\r\n", kFailed},
      {"200", "Content-Length: 0x10\r\n\r\n", kFailed},
      {"204", "Content-Length: x\r\n\r\n", kFailed},  // checked even where no body follows
      // Transfer-Encoding: only the last coding counts, and it beats a length.
      {"200", "Transfer-Encoding: chunked\r\n\r\n", done(30, "200 chunked 0")},
      {"200", "transfer-encoding: CHUNKED\r\n\r\n", done(30, "200 chunked 0")},
      {"200", "Transfer-Encoding: gzip, chunked\r\n\r\n", done(36, "200 chunked 0")},
      {"200", "Transfer-Encoding: gzip,chunked , \r\n\r\n", done(38, "200 chunked 0")},
      {"200", "Transfer-Encoding: chunked, gzip\r\n\r\n", done(36, "200 until close 0")},
      {"200", "Transfer-Encoding: gzip\r\n\r\n", done(27, "200 until close 0")},
      {"200", "Transfer-Encoding: chunked;x=1\r\n\r\n", done(34, "200 until close 0")},
      {"200", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       done(55, "200 chunked 0")},
      {"200", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       done(55, "200 until close 0")},
      {"200", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", done(49, "200 chunked 0")},
      {"200", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       done(46, "200 until close 0")},
      {"200", "Transfer-Encoding:\r\nContent-Length: 5\r\n\r\n", done(41, "200 length 5")},
      // Statuses without a body, whatever the fields say.
      {"204", "Content-Length: 5\r\n\r\n", done(21, "204 none 0")},
      {"304", "Transfer-Encoding: chunked\r\n\r\n", done(30, "304 none 0")},
      {"101", "Content-Length: 5\r\n\r\n", done(21, "101 none 0")},
      {"199", "\r\n", done(2, "199 none 0")},
      {"205", "\r\n", done(2, "205 until close 0")},
      {"200", "\r\n", done(2, "200 until close 0")},
      {"200", "\n", done(1, "200 until close 0")},
      // Location, trimmed, the first one if repeated (offsets from the input's start).
      {"302", "Location: http://a/b\r\n\r\n", done(24, "302 until close 0 location@28+10")},
      {"301", "location:  \t/x y \t\r\n\r\n", done(22, "301 until close 0 location@30+4")},
      {"302", "Location: /first\r\nLocation: /second\r\n\r\n",
       done(39, "302 until close 0 location@28+6")},
      {"302", "Location: \r\n\r\n", done(14, "302 until close 0")},
      {"302", "X-Location: /no\r\n\r\n", done(19, "302 until close 0")},
      // Other fields and line ends.
      {"200", "Server: x\nDate: y\r\nContent-Length: 1\n\r\n", done(39, "200 length 1")},
      {"200", "Empty:\r\nX:y\r\n!#$%&'*+-.^_`|~09azAZ: ok\r\n\r\n", done(42, "200 until close 0")},
      {"200", "Content-Length: 2\r\n\r\nok", done(21, "200 length 2")},
      {"100", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", done(2, "100 none 0")},
      {"100", "\r\nnot a head at all", done(2, "100 none 0")},
      // Malformed lines.
      {"200", " folded: x\r\n\r\n", kFailed},
      {"200", "A: b\r\n folded\r\n\r\n", kFailed},
      {"200", "A: b\r\n\tfolded\r\n\r\n", kFailed},
      {"200", "NoColon\r\n\r\n", kFailed},
      {"200", ": no name\r\n\r\n", kFailed},
      {"200", "Na me: x\r\n\r\n", kFailed},
      {"200", "Name : x\r\n\r\n", kFailed},
      {"200", "Name\x01: x\r\n\r\n", kFailed},
      {"200", "N\xc3\xa4me: x\r\n\r\n", kFailed},
      {"200", "Name: a\0b\r\n\r\n"s, kFailed},
      {"200", "Name: a\rb\r\n\r\n", kFailed},
      {"200", "\r\r\n", kFailed},
      {"200", "\rX", kFailed},
      // Cut short.
      {"200", "", kNeedMore},
      {"200", "Content-Len", kNeedMore},
      {"200", "Content-Length: 5\r\n", kNeedMore},
      {"200", "Content-Length: 5\r\n\r", kNeedMore},
  };
  for (const Case& c : cases) {
    const std::string got = "HTTP/1.1 " + c.status + " Abc\r\n" + c.fields;
    Outcome want = c.want;
    // The status line "HTTP/1.1 200 Abc\r\n" takes 8 + 1 + 3 + 1 + 3 + 2 = 18 bytes, so statuses
    // in the table must keep three digits. Location offsets are not adjusted here, as the table
    // already counts them from the start: 18 plus the 10 bytes of "Location: " gives 28.
    if (want.state == Parse::kDone) want.length += 18;
    EXPECT_EQ(responseHead(got), want) << testing::PrintToString(got);
    expectPrefixesAgree(got, responseHead);
  }
}

// A head that fills kMaxHead to the byte is taken; one byte more, or
// kMaxHead bytes without the blank line, fails however the answer goes on.
TEST(WireHead, SizeLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // A head of `size` bytes: status line, one long field, the blank line.
  auto head = [&](std::size_t size) {
    // The 7 stands for "X: " and the two closing line ends. With a status line of 17 bytes, `size`
    // must be at least 24, or the unsigned subtraction wraps.
    return status + "X: " + std::string(size - status.size() - 7, 'v') + "\r\n\r\n";
  };
  // Longer than kMaxHead by the status line and "X: ", so it can be cut at the limit or just
  // before it and still have no end to its field line.
  const std::string unended = status + "X: " + std::string(kMaxHead, 'v');
  struct Case {
    std::string got;
    Outcome want;
  };
  // At kMaxHead bytes without a complete blank line the answer turns from "need more" to "failed",
  // because no later byte can end the head within the limit. This holds even when only the last LF
  // is missing.
  const Case cases[] = {
      {head(kMaxHead), done(kMaxHead, "200 until close 0")},
      {head(kMaxHead) + "body", done(kMaxHead, "200 until close 0")},
      {head(kMaxHead + 1), kFailed},
      {head(kMaxHead + 1).substr(0, kMaxHead), kFailed},  // the last LF not here yet
      {head(kMaxHead).substr(0, kMaxHead - 1), kNeedMore},
      {unended.substr(0, kMaxHead - 1), kNeedMore},
      {unended.substr(0, kMaxHead), kFailed},
      {unended, kFailed},
      {std::string(kMaxHead - 1, '\n'), kFailed},  // failed at the first line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(responseHead(c.got), c.want) << c.got.size() << " bytes";
    expectPrefixesAgree(c.got, responseHead);
  }
}

// --- chunked body -----------------------------------------------------------

TEST(WireChunked, Bodies) {
  struct Case {
    std::string got;
    std::size_t room;
    Outcome want;  // done: the decoded bytes as detail
  };
  // The room limits the sum of all chunks: 3 + 4 = 7 decoded bytes fail with room 6. A size is
  // judged digit by digit, since further digits can only make it larger, so a lone "5" already
  // fails with room 4. 10000000000000000 in hex is 2 to the 64th, which would wrap to 0 and pass
  // for the last chunk. Trailer lines count towards the length but leave nothing in the decoded
  // bytes.
  const Case cases[] = {
      {"0\r\n\r\n", 0, done(5)},
      {"5\r\nhello\r\n0\r\n\r\n", 64, done(15, "hello")},
      {"5\nhello\n0\n\n", 64, done(11, "hello")},
      {"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 64, done(22, "abcdefg")},
      {"a\r\n0123456789\r\n0\r\n\r\n", 64, done(20, "0123456789")},
      {"A\r\n0123456789\r\n0\r\n\r\n", 64, done(20, "0123456789")},
      {"00000a\r\n0123456789\r\n000\r\n\r\n", 64, done(27, "0123456789")},
      {"5;name=value\r\nhello\r\n0;last\r\n\r\n", 64, done(31, "hello")},
      {"5 \t;x\r\nhello\r\n0 \r\n\r\n", 64, done(20, "hello")},
      {"5\r\n\r\n0\r\n\r\n0\r\n\r\n", 64, done(15, "\r\n0\r\n")},  // data is data
      {"4\r\n\x00\x01\xff\n\r\n0\r\n\r\n"s, 64, done(14, "\x00\x01\xff\n"s)},
      {"0\r\nExpires: never\r\nX:y\r\n\r\n", 64, done(26)},
      {"5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", 64, done(15, "hello")},
      // Sizes against the room given.
      {"5\r\nhello\r\n0\r\n\r\n", 5, done(15, "hello")},
      {"5\r\nhello\r\n0\r\n\r\n", 4, kFailed},
      {"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 6, kFailed},
      {"5", 4, kFailed},  // already too large
      {"ffffffffffffffffff\r\n", 64, kFailed},
      {"10000000000000000\r\n", 64, kFailed},
      // Malformed framing.
      {"\r\n", 64, kFailed},
      {"x\r\n", 64, kFailed},
      {";ext\r\n", 64, kFailed},
      {"-5\r\n", 64, kFailed},
      {"+5\r\n", 64, kFailed},
      {"0x5\r\n", 64, kFailed},
      {"5 5\r\n", 64, kFailed},
      {" 5\r\n", 64, kFailed},
      {"5\r\nhelloX", 64, kFailed},
      {"5\r\nhello\rX", 64, kFailed},
      {"5\r\nhello\r\n0\r\nX\r\n\r\n", 64, kFailed},
      {"0\r\nbad trailer\r\n\r\n", 64, kFailed},
      {"0\r\n folded: x\r\n\r\n", 64, kFailed},
      {"5;a\0b\r\n"s, 64, kFailed},
      {"5\rX", 64, kFailed},
      // Cut short.
      {"", 64, kNeedMore},
      {"5", 64, kNeedMore},
      {"5\r", 64, kNeedMore},
      {"5;ext", 64, kNeedMore},
      {"5\r\nhel", 64, kNeedMore},
      {"5\r\nhello", 64, kNeedMore},
      {"5\r\nhello\r", 64, kNeedMore},
      {"5\r\nhello\r\n0\r\n", 64, kNeedMore},
      {"5\r\nhello\r\n0\r\nX: y\r\n", 64, kNeedMore},
      {"0\r\n\r", 64, kNeedMore},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.room + 4, '\x7e');
    // The span ends four bytes before the vector does, so a write past the room lands in filler
    // that the last loop inspects.
    const std::span<char> room(out.data(), c.room);
    // All parses of a case decode into the same room, one over the other, so a result must not
    // depend on what an earlier call left there.
    const auto decode = [&](std::string_view in) {
      return outcomeOf(decodeChunked(in, room), room);
    };
    EXPECT_EQ(decode(c.got), c.want) << testing::PrintToString(c.got) << " room " << c.room;
    expectPrefixesAgree(c.got, decode);
    // Runs after the prefix check, so it also covers the calls made for prefixes and tails. It
    // starts at the end of the room, not at the decoded length, because bytes inside the room may
    // be left over from other calls.
    for (std::size_t i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], '\x7e') << i;
  }
}

TEST(WireRedirect, Statuses) {
  struct Case {
    int status;
    bool redirect;
  };
  // Being a 3xx status is not enough: 300, 304, 305, 306 and 309 sit right beside the accepted
  // ones and must be turned down. 0 and -301 check that a value which is no status at all gives
  // false too.
  const Case cases[] = {
      {301, true},  {302, true},  {303, true},  {307, true},  {308, true},
      {300, false}, {304, false}, {305, false}, {306, false}, {309, false},
      {200, false}, {201, false}, {401, false}, {0, false},   {-301, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRedirect(c.status), c.redirect) << c.status;
}

}  // namespace
}  // namespace zulproxy::wire
