// libFuzzer target for the SOCKS parsers and request builders. Built and run
// by tests/fuzz/run.sh (clang, -fsanitize=fuzzer,address,undefined); not part
// of the default build.
//
// Each input is read three ways:
//   - as a proxy's answer, by the SOCKS5 choice and CONNECT reply parsers and
//     the SOCKS4 reply parser: a done length lies within the input, and over
//     the input's prefixes each parser needs more up to some length, then
//     fails for every longer one or is done, from exactly its length on, with
//     the same answer, which bytes appended after it do not change;
//   - as a port (2 bytes) and a host (the rest) for the SOCKS5 request, whose
//     bytes are checked field by field, its address against inet_pton, and
//     once more with the host mapped onto the characters of address literals,
//     where near-misses of IPv4 and IPv6 are dense;
//   - as a port and an address for the SOCKS4 request.
// Output buffers are exactly as large as the room given, so a write past it
// is AddressSanitizer's to report. Any difference aborts with a message.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.hpp"

namespace {

using zulproxy::wire::Parse;
using zulproxy::wire::Parsed;

[[noreturn]] void fail(const char* what, std::string_view input, const char* where = "request") {
  std::fprintf(stderr, "socks_fuzz: %s: %s (input of %zu bytes)\n", where, what, input.size());
  std::abort();
}

bool same(const Parsed& a, const Parsed& b) { return a.state == b.state && a.length == b.length; }

template <typename ParseFn>
void checkParser(const char* name, ParseFn parse, std::string_view in) {
  const Parsed whole = parse(in);
  if (whole.state != Parse::kDone && whole.length != 0) fail("a length without done", in, name);
  if (whole.state == Parse::kDone && (whole.length == 0 || whole.length > in.size())) {
    fail("a done length outside the input", in, name);
  }
  bool failedBefore = false;
  for (std::size_t k = 0; k < in.size(); ++k) {
    const Parsed got = parse(in.substr(0, k));
    switch (whole.state) {
      case Parse::kNeedMore:
        if (got.state != Parse::kNeedMore) {
          fail("a prefix of an unfinished answer settled", in, name);
        }
        break;
      case Parse::kDone:
        if (k < whole.length ? got.state != Parse::kNeedMore : !same(got, whole)) {
          fail("a prefix of a done answer disagrees", in, name);
        }
        break;
      case Parse::kFailed:
        if (got.state == Parse::kDone) fail("a prefix of a failed answer is done", in, name);
        if (failedBefore && got.state != Parse::kFailed) {
          fail("a failed answer recovered", in, name);
        }
        failedBefore = got.state == Parse::kFailed;
        break;
    }
  }
  if (whole.state == Parse::kNeedMore) return;
  // What follows a settled answer does not matter: the same bytes again, or
  // the bytes after its end replaced by others.
  std::string longer(in);
  longer += in;
  if (!same(parse(longer), whole)) fail("bytes after a settled answer changed it", in, name);
  if (whole.state == Parse::kDone) {
    std::string other(in.substr(0, whole.length));
    for (std::size_t i = whole.length; i < in.size(); ++i) other += static_cast<char>(~in[i]);
    other += '\xff';
    if (!same(parse(other), whole)) fail("bytes after a done answer changed it", in, name);
  }
}

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The request's address part as it must be: type and bytes from inet_pton
// for literals, otherwise the name itself.
std::string expectedAddress(std::string_view host) {
  std::string out;
  if (host.find('\0') == std::string_view::npos) {
    const std::string text(host);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
      out += '\x01';
      out.append(reinterpret_cast<const char*>(bytes.data()), 4);
      return out;
    }
    if (host.find(':') != std::string_view::npos &&
        inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
      out += '\x04';
      out.append(reinterpret_cast<const char*>(bytes.data()), 16);
      return out;
    }
  }
  out += '\x03';
  out += static_cast<char>(host.size());
  out += host;
  return out;
}

void checkSocks5Request(std::string_view host, std::uint16_t port, std::string_view in) {
  std::vector<char> big(300);
  const std::size_t n = zulproxy::wire::socks5Connect(host, port, big);
  if (host.empty() || host.size() > 255) {
    if (n != 0) fail("a request for an empty or too long host", in);
    return;
  }
  std::string want("\x05\x01\x00", 3);
  want += expectedAddress(host);
  want += static_cast<char>(port >> 8);
  want += static_cast<char>(port & 0xff);
  if (std::string_view(big.data(), n) != want) fail("the SOCKS5 request is not as it must be", in);
  // Exactly the room it needs is enough; one byte less is refused.
  std::vector<char> exact(n);
  if (zulproxy::wire::socks5Connect(host, port, exact) != n ||
      std::memcmp(exact.data(), want.data(), n) != 0) {
    fail("the SOCKS5 request differs in a buffer of its own size", in);
  }
  std::vector<char> tooSmall(n - 1);
  if (zulproxy::wire::socks5Connect(host, port, tooSmall) != 0) {
    fail("a SOCKS5 request written into too small a buffer", in);
  }
}

void checkSocks4Request(std::uint32_t ipv4, std::uint16_t port, std::string_view in) {
  std::vector<char> out(9);
  if (zulproxy::wire::socks4Connect(ipv4, port, out) != 9) fail("no SOCKS4 request", in);
  const unsigned char want[9] = {0x04,
                                 0x01,
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port),
                                 static_cast<unsigned char>(ipv4 >> 24),
                                 static_cast<unsigned char>(ipv4 >> 16),
                                 static_cast<unsigned char>(ipv4 >> 8),
                                 static_cast<unsigned char>(ipv4),
                                 0x00};
  if (std::memcmp(out.data(), want, 9) != 0) fail("the SOCKS4 request is not as it must be", in);
  std::vector<char> tooSmall(8);
  if (zulproxy::wire::socks4Connect(ipv4, port, tooSmall) != 0) {
    fail("a SOCKS4 request written into too small a buffer", in);
  }
}

std::string dense(std::string_view text) {
  static constexpr char kAlphabet[] = "0123456789abcdef:.::..0f12%";
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = kAlphabet[at(text, i) % (sizeof kAlphabet - 1)];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkParser("SOCKS5 choice", zulproxy::wire::parseSocks5Choice, in);
  checkParser("SOCKS5 reply", zulproxy::wire::parseSocks5Reply, in);
  checkParser("SOCKS4 reply", zulproxy::wire::parseSocks4Reply, in);

  if (in.size() >= 2) {
    const auto port = static_cast<std::uint16_t>(at(in, 0) << 8 | at(in, 1));
    const std::string_view host = in.substr(2);
    checkSocks5Request(host, port, in);
    checkSocks5Request(dense(host), port, in);
  }
  if (in.size() >= 6) {
    const auto port = static_cast<std::uint16_t>(at(in, 0) << 8 | at(in, 1));
    const std::uint32_t ipv4 = std::uint32_t{at(in, 2)} << 24 | std::uint32_t{at(in, 3)} << 16 |
                               std::uint32_t{at(in, 4)} << 8 | std::uint32_t{at(in, 5)};
    checkSocks4Request(ipv4, port, in);
  }
  return 0;
}
