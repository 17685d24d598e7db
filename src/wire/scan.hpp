#pragma once

// What the parsers of wire.hpp share, for socks.cpp and http.cpp alone.

#include <cstddef>
#include <string_view>

#include "wire/chars.hpp"
#include "wire/wire.hpp"

namespace zulproxy::wire::scan {

// Every parser of wire.hpp is a left-to-right scan that gives up at the first byte
// no valid answer can have there, and decides nothing from bytes it has not
// seen. So a prefix of a valid answer always needs more, an answer that
// failed fails however it goes on, and what follows a complete answer is
// never looked at: the probe may parse again each time bytes arrive.

inline constexpr Parsed kNeedMoreParse{};
inline constexpr Parsed kFailedParse{Parse::kFailed, 0};

}  // namespace zulproxy::wire::scan
