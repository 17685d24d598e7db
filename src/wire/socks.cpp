// The SOCKS requests and the parsers of SOCKS replies.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/address.hpp"
#include "wire/scan.hpp"
#include "wire/wire.hpp"

namespace zulproxy::wire {

using namespace scan;

// --- SOCKS -------------------------------------------------------------------

Parsed parseSocks5Choice(std::string_view got) {
  if (got.empty()) return kNeedMoreParse;
  if (byteAt(got, 0) != 0x05) return kFailedParse;
  // The version is judged before the method has come, so a lone wrong byte fails at once and a
  // lone 05 waits.
  if (got.size() < 2) return kNeedMoreParse;
  if (byteAt(got, 1) == 0xff) return kFailedParse;
  return {Parse::kDone, 2};
}

std::size_t socks5Connect(std::string_view host, std::uint16_t port, std::span<char> out) {
  if (host.empty() || host.size() > 255) return 0;
  std::array<unsigned char, 16> address{};
  std::size_t addressSize = 0;
  unsigned char type = 0x03;
  const auto v4 = ipv4Number(host);
  std::optional<std::array<unsigned char, 16>> v6;
  // A host with a colon that ipv6Bytes does not read leaves v6 empty and goes out as a name, type
  // 03.
  if (!v4 && host.find(':') != std::string_view::npos) v6 = ipv6Bytes(host);
  if (v4) {
    type = 0x01;
    addressSize = 4;
    // High byte first: 0x7f000001 is shifted by 24, 16, 8 and 0 and gives 127, 0, 0, 1.
    for (std::size_t i = 0; i < 4; ++i)
      address[i] = static_cast<unsigned char>(*v4 >> (24 - 8 * i));
  } else if (v6) {
    type = 0x04;
    addressSize = 16;
    address = *v6;
  } else {
    // One length byte and the name; the 255 limit above is what lets the length fit that byte.
    addressSize = 1 + host.size();
  }
  const std::size_t length = 4 + addressSize + 2;
  // Checked before the first write, so a call that returns 0 leaves `out` as it was.
  if (out.size() < length) return 0;
  std::size_t n = 0;
  out[n++] = 0x05;  // version
  out[n++] = 0x01;  // CONNECT
  out[n++] = 0x00;  // reserved
  out[n++] = static_cast<char>(type);
  if (type == 0x03) {
    out[n++] = static_cast<char>(host.size());
    for (const char c : host) out[n++] = c;
  } else {
    for (std::size_t i = 0; i < addressSize; ++i) out[n++] = static_cast<char>(address[i]);
  }
  out[n++] = static_cast<char>(port >> 8);
  out[n++] = static_cast<char>(port & 0xff);
  return n;
}

Parsed parseSocks5Reply(std::string_view got) {
  constexpr std::array<unsigned char, 3> kStart{0x05, 0x00, 0x00};  // version, success, reserved
  // Stops at the shorter of the fixed start and the input, so a refusal in byte 1 fails even when
  // the rest has not come.
  for (std::size_t i = 0; i < kStart.size() && i < got.size(); ++i) {
    if (byteAt(got, i) != kStart[i]) return kFailedParse;
  }
  if (got.size() < 4) return kNeedMoreParse;
  std::size_t length = 0;
  switch (byteAt(got, 3)) {
    case 0x01:
      length = 4 + 4 + 2;
      break;
    case 0x04:
      length = 4 + 16 + 2;
      break;
    case 0x03:
      if (got.size() < 5) return kNeedMoreParse;
      // The length byte counts the name alone: 11 gives 4 + 1 + 11 + 2 = 18 bytes.
      length = 4 + 1 + std::size_t{byteAt(got, 4)} + 2;
      break;
    default:
      return kFailedParse;
  }
  if (got.size() < length) return kNeedMoreParse;
  // The reply's own length, not the input's, as bytes of the tunnel may already follow it.
  return {Parse::kDone, length};
}

std::size_t socks4Connect(std::uint32_t ipv4, std::uint16_t port, std::span<char> out) {
  constexpr std::size_t kLength = 9;
  if (out.size() < kLength) return 0;
  out[0] = 0x04;  // version
  out[1] = 0x01;  // CONNECT
  out[2] = static_cast<char>(port >> 8);
  out[3] = static_cast<char>(port & 0xff);
  out[4] = static_cast<char>(ipv4 >> 24);
  out[5] = static_cast<char>((ipv4 >> 16) & 0xff);
  out[6] = static_cast<char>((ipv4 >> 8) & 0xff);
  out[7] = static_cast<char>(ipv4 & 0xff);
  out[8] = 0x00;  // the user id's terminator
  return kLength;
}

Parsed parseSocks4Reply(std::string_view got) {
  constexpr std::size_t kLength = 8;
  if (!got.empty() && byteAt(got, 0) != 0x00) return kFailedParse;
  // Each byte is judged ahead of the size test; the other way round, a refused caller would wait
  // for all 8 bytes.
  if (got.size() >= 2 && byteAt(got, 1) != 0x5a) return kFailedParse;
  if (got.size() < kLength) return kNeedMoreParse;
  return {Parse::kDone, kLength};
}

}  // namespace zulproxy::wire
