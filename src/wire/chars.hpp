#pragma once

// The character classes the readers of peers' and lists' text share, for
// char, unsigned char and wchar_t alike.

#include <cstddef>
#include <string_view>

namespace zulproxy::wire {

/// Whether `c` is an ASCII decimal digit.
template <typename Char>
constexpr bool isDigit(Char c) {
  return c >= Char{'0'} && c <= Char{'9'};
}

/// The value of the ASCII hex digit `c` (either case), or -1.
template <typename Char>
constexpr int hexValue(Char c) {
  if (c >= Char{'0'} && c <= Char{'9'}) return static_cast<int>(c - Char{'0'});
  if (c >= Char{'a'} && c <= Char{'f'}) return static_cast<int>(c - Char{'a'}) + 10;
  if (c >= Char{'A'} && c <= Char{'F'}) return static_cast<int>(c - Char{'A'}) + 10;
  return -1;
}

/// Byte `i` of `s` as a number from 0 to 255, whatever char's sign.
inline unsigned char byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

}  // namespace zulproxy::wire
