#pragma once

// What the parsers of wire.hpp share, for wire_socks.cpp and wire_http.cpp
// alone.

#include <cstddef>
#include <string_view>

#include "wire/wire.hpp"

namespace zulproxy::wire::scan {

// Every parser of wire.hpp is a left-to-right scan that gives up at the first byte
// no valid answer can have there, and decides nothing from bytes it has not
// seen. So a prefix of a valid answer always needs more, an answer that
// failed fails however it goes on, and what follows a complete answer is
// never looked at: the probe may parse again each time bytes arrive.

inline constexpr Parsed kNeedMoreParse{};
inline constexpr Parsed kFailedParse{Parse::kFailed, 0};

inline unsigned char byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zulproxy::wire::scan
