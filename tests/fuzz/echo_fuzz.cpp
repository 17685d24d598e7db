// libFuzzer target for the echo check: the IPv6 text rule, the origin list
// and the JSON answer around it. Built and run by tests/fuzz/run.sh (clang,
// -fsanitize=fuzzer,address,undefined); not part of the default build.
//
// Each input is taken
//   - as address text: isIPv6Text agrees with the C library's inet_pton;
//   - as an origin: isOriginList agrees with a plain reading of the rule
//     (split at commas, blanks trimmed, each entry an IPv4 address by
//     canonicalIPv4, an IPv6 address by inet_pton or "unknown" in any case);
//     and the input escaped into {"origin": "..."} is an echo answer exactly
//     when it is an origin list, alone or among other members, but never
//     with a second origin member or a byte after the object;
//   - as a body: isEchoAnswer gives the same with white space around it,
//     and, when it is an answer, not with a byte other than white space
//     after it.
// Any difference aborts with a message.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/echo_answer.hpp"

namespace {

using zulproxy::wire::canonicalIPv4;
using zulproxy::wire::isEchoAnswer;
using zulproxy::wire::isIPv6Text;
using zulproxy::wire::isOriginList;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "echo_fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

bool inetPton6(std::string_view text) {
  // inet_pton reads a C string: text with a NUL in it is never an address.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  unsigned char out[16];
  return ::inet_pton(AF_INET6, s.c_str(), out) == 1;
}

bool isUnknown(std::string_view text) {
  static constexpr std::string_view kWord = "unknown";
  if (text.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

bool referenceOriginList(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    std::string_view entry =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    const std::size_t first = entry.find_first_not_of(' ');
    entry = first == std::string_view::npos
                ? std::string_view()
                : entry.substr(first, entry.find_last_not_of(' ') - first + 1);
    if (!canonicalIPv4(entry) && !inetPton6(entry) && !isUnknown(entry)) return false;
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

// `text` as a JSON string literal: quotes and backslashes escaped, control
// characters as \u escapes, every other byte as it is.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (isIPv6Text(in) != inetPton6(in)) fail("isIPv6Text disagrees with inet_pton", in);

  const bool list = isOriginList(in);
  if (list != referenceOriginList(in)) fail("isOriginList disagrees with the rule", in);

  const std::string origin = jsonString(in);
  if (isEchoAnswer("{\"origin\": " + origin + "}") != list) {
    fail("an answer of this origin judged unlike the origin", in);
  }
  if (isEchoAnswer("{\"a\": [1, {\"origin\": 2}], \"origin\":" + origin + ",\"z\":null}") !=
      list) {
    fail("other members changed the judgement of the origin", in);
  }
  if (isEchoAnswer("{\"origin\": " + origin + ", \"origin\": " + origin + "}")) {
    fail("two origin members accepted", in);
  }
  if (isEchoAnswer("{\"origin\": " + origin + "}x"))
    fail("a byte after the object accepted", in);

  const bool answer = isEchoAnswer(in);
  if (isEchoAnswer(" \r\n\t" + std::string(in) + "\n ") != answer) {
    fail("white space around the body changed the judgement", in);
  }
  if (answer &&
      (isEchoAnswer(std::string(in) + "}") || isEchoAnswer(std::string(in) + "0"))) {
    fail("a byte after an answer accepted", in);
  }
  return 0;
}
