#pragma once

// Plays what a proxy sends into a probe's exchange with no socket: the one
// driver of the exchange tests and its fuzz target.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "probe/exchange.hpp"

namespace zulproxy::testing {

/// Plays one connection: `stream` is fed from the moment it is made, in
/// pieces of `pieceSize()` bytes (0: all that is left; never more than the
/// exchange has room for), then, when `closes`, the end of the stream.
/// Every message the exchange sends is appended to `sent`, and `onFed(n)`
/// runs after each piece. Returns the step the connection ended on: kWait
/// when the stream ran out and the exchange still waits (after an end too,
/// which an exchange must never do), kFail also when it had no room left to
/// read into (a read the connection fails), else what the exchange decided.
template <typename PieceSize, typename OnFed>
probe::Next playConnection(probe::Exchange& ex, std::string_view stream, bool closes,
                           std::vector<std::string>& sent, PieceSize&& pieceSize, OnFed&& onFed) {
  std::size_t at = 0;
  bool ended = false;
  probe::Next next = ex.connected();
  for (;;) {
    while (next.kind == probe::Next::kSend) {
      sent.emplace_back(next.bytes);
      next = ex.advance();
    }
    if (next.kind != probe::Next::kWait || ended) return next;
    if (at == stream.size()) {
      if (!closes) return next;
      ex.ended();
      ended = true;
      next = ex.advance();
      continue;
    }
    const std::span<char> room = ex.room();
    if (room.empty()) {
      next.kind = probe::Next::kFail;
      return next;
    }
    std::size_t n = pieceSize();
    if (n == 0) n = stream.size() - at;
    n = std::min({n, room.size(), stream.size() - at});
    std::memcpy(room.data(), stream.data() + at, n);
    at += n;
    ex.arrived(n);
    onFed(n);
    next = ex.advance();
  }
}

}  // namespace zulproxy::testing
