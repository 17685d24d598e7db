// The settings dialogues and the rules that turn an answer into a setting.

#include "console/prompts.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "console/blocks.hpp"
#include "console/text_format.hpp"

namespace zulproxy {

namespace {

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Gives the byte length of one leading white-space character, or 0, which ends the loop in
// trimAnswer. No table entry is a prefix of another, so the table's order does not affect the
// result.
std::size_t leadingSpaceLength(std::string_view s) {
  for (std::string_view ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Compares whole encoded characters. In valid UTF-8 a match cannot begin inside another character,
// so trimming never cuts one in half.
std::size_t trailingSpaceLength(std::string_view s) {
  for (std::string_view ws : kWhiteSpace) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

struct ProtocolOption {
  std::string_view key;
  std::string_view label;
  const Style* color;
};

// Ends without a line feed, so the answer is typed on the same line as the question.
void promptLine(Console& con, std::string_view question, std::string_view hint) {
  con.print(neonYellow, "  ➤ ");
  con.print(dimWhite, question);
  con.print(dimCyan, hint);
  con.print(neonYellow, ": ");
}

}  // namespace

// Strips one character per pass, so mixed runs go too: "\t42 \r\n" becomes "42". This also drops
// the line feed that readLine keeps. The result is a view into the caller's text and must not
// outlive it.
std::string_view trimAnswer(std::string_view answer) {
  while (std::size_t n = leadingSpaceLength(answer)) answer.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(answer)) answer.remove_suffix(n);
  return answer;
}

std::optional<std::int64_t> parseNumberAnswer(std::string_view trimmed) {
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects an empty answer and a lone sign; past this point trimmed has a first character to look
  // at below.
  if (digits.empty()) return std::nullopt;
  // Only one sign was removed, so "+-5" fails here on its minus.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign; keeping the minus lets
  // -2^63 parse.
  std::string_view number = trimmed.front() == '+' ? digits : trimmed;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number outside the 64-bit range, such as 9223372036854775808, sets ec and counts as no
  // number, so the callers fall back to their defaults.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::chrono::milliseconds timeoutFromAnswer(std::string_view answer) {
  // The duration's count is 64-bit signed, as the answer is: every number
  // answer fits.
  static_assert(std::chrono::milliseconds::max().count() ==
                std::numeric_limits<std::int64_t>::max());
  const auto n = parseNumberAnswer(trimAnswer(answer));
  // A value that is too small is replaced by the default, not raised to the minimum: "100" gives
  // 100 ms but "99" gives 5000 ms.
  return n && *n >= kMinTimeout.count() ? std::chrono::milliseconds(*n) : kDefaultTimeout;
}

std::int64_t threadsFromAnswer(std::string_view answer) {
  const auto n = parseNumberAnswer(trimAnswer(answer));
  // Zero, negative numbers and text all give the default. There is no upper limit here, so a huge
  // count is returned as typed.
  return n && *n >= 1 ? *n : kDefaultThreads;
}

// The comparison is on exact text, so "4", an empty line and "01" all reach the last return. The
// views returned refer to literals and stay valid after the answer line is gone.
ProtocolChoice protocolFromAnswer(std::string_view answer) {
  const std::string_view t = trimAnswer(answer);
  if (t == "1") return {"http", "HTTP/HTTPS"};
  if (t == "2") return {"socks4", "SOCKS4"};
  if (t == "3") return {"socks5", "SOCKS5"};
  return {"all", "ALL PROTOCOLS"};
}

std::chrono::milliseconds askForTimeout(Console& con, LineReader& in) {
  printInputSection(con, "TIMEOUT SETTINGS");
  promptLine(con, "Enter timeout in milliseconds ", "[default: 5000]");
  const std::chrono::milliseconds timeout = timeoutFromAnswer(in.readLine());
  // Shows the value in effect, so the user can see when an answer was replaced by the default.
  con.printf(neonGreen, "  ✓ Timeout: %lldms\n\n", static_cast<long long>(timeout.count()));
  return timeout;
}

std::string askForProtocol(Console& con, LineReader& in) {
  // The keys here only label the menu; protocolFromAnswer decides what each answer means, so the
  // two must be changed together.
  static const std::array<ProtocolOption, 4> options = {{
      {"1", "HTTP/HTTPS", &neonCyan},
      {"2", "SOCKS4", &neonYellow},
      {"3", "SOCKS5", &neonPink},
      {"4", "ALL PROTOCOLS", &neonGreen},
  }};
  printInputSection(con, "PROTOCOL SELECTION");
  for (const ProtocolOption& opt : options) {
    const std::string key(opt.key);
    const std::string label(opt.label);
    con.print(dimWhite, "  ");
    con.printf(*opt.color, "[%s]", key.c_str());
    con.printf(dimWhite, " %s\n", label.c_str());
  }
  con.plain("\n");
  promptLine(con, "Select protocol ", "[1-4]");
  const ProtocolChoice choice = protocolFromAnswer(in.readLine());
  const std::string name(choice.name);
  con.printf(neonGreen, "  ✓ Protocol: %s\n\n", name.c_str());
  return std::string(choice.code);
}

std::int64_t askForThreads(Console& con, LineReader& in) {
  printInputSection(con, "THREAD CONFIGURATION");
  promptLine(con, "Enter thread count ", "[default: 500]");
  const std::int64_t threads = threadsFromAnswer(in.readLine());
  con.printf(neonGreen, "  ✓ Threads: %lld\n", static_cast<long long>(threads));
  return threads;
}

void waitForExit(Console& con, LineReader& in) {
  const std::string rule = "  " + repeatText("─", 61);
  con.plain("\n");
  con.println(dimCyan, rule);
  con.print(neonWhite, "  Press ");
  con.print(neonYellow, "ENTER");
  con.println(neonWhite, " to exit...");
  con.println(dimCyan, rule);
  // The line's content is ignored, and end of input ends the wait as well.
  in.readLine();
}

}  // namespace zulproxy
