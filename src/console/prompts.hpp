#pragma once

// The settings dialogues (time-out, protocol, threads), the exit prompt,
// and the pure rules that read their answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/line_reader.hpp"
#include "console/style.hpp"

namespace zulproxy {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
inline constexpr std::chrono::milliseconds kMinTimeout{100};
inline constexpr std::int64_t kDefaultThreads = 500;

/// The answer without leading and trailing Unicode White_Space characters.
std::string_view trimAnswer(std::string_view answer);

/// The trimmed answer as a signed 64-bit decimal: an optional sign and one
/// or more ASCII digits, nothing else; nothing when it is not one.
std::optional<std::int64_t> parseNumberAnswer(std::string_view trimmed);

/// The time-out an answer line gives: at least 100 ms, else the default.
std::chrono::milliseconds timeoutFromAnswer(std::string_view answer);
/// The thread count an answer line gives: at least 1, else the default.
std::int64_t threadsFromAnswer(std::string_view answer);

struct ProtocolChoice {
  std::string_view code;  ///< "http", "socks4", "socks5" or "all"
  std::string_view name;  ///< what the confirmation line shows
};

/// "1", "2" or "3" after trimming pick a protocol; anything else means all.
ProtocolChoice protocolFromAnswer(std::string_view answer);

/// The three settings dialogues and the exit prompt. Each reads one line.
std::chrono::milliseconds askForTimeout(Console& con, LineReader& in);
std::string askForProtocol(Console& con, LineReader& in);
std::int64_t askForThreads(Console& con, LineReader& in);
void waitForExit(Console& con, LineReader& in);

}  // namespace zulproxy
