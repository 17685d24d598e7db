// libFuzzer target for a probe's exchange: what a proxy sends, played into
// it whole and in pieces. Built and run by tests/fuzz/run.sh (clang,
// -fsanitize=fuzzer,address,undefined); not part of the default build.
//
// The first byte picks the proxy's kind (HTTP, SOCKS5, SOCKS4) and whether
// it ends the stream after what it sent, the second the sizes of the
// pieces; the rest is the stream. However the stream is cut, the probe must
// end the same way: the same messages sent, the same end, the same status
// and body. A body is never longer than kept; at most three messages go out
// on one connection, none empty. Any difference aborts with a message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_driver.hpp"
#include "probe/exchange.hpp"

namespace {

using namespace zulproxy::probe;
using zulproxy::ProxyProtocol;

[[noreturn]] void fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "exchange_fuzz: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

struct Played {
  std::vector<std::string> sent;
  int end = -1;  // a Next kind
  int status = 0;
  std::string body;
  bool operator==(const Played&) const = default;
};

const ExchangeSettings& settings() {
  static UsualBuffers usualBuffers;
  static AnswerBuffers buffers;
  static ExchangeSettings s = [] {
    ProbeSettings p;
    p.url = "http://httpbin.org/ip";
    p.socks4Address = "10.1.2.3";
    ExchangeSettings e(p);
    return e;
  }();
  s.usualBuffers = &usualBuffers;
  s.buffers = &buffers;
  return s;
}

// Plays `stream` in pieces of the sizes `cuts` gives in turn (0: all that is left).
Played play(ProxyProtocol kind, std::string_view stream, bool closes, std::string_view cuts,
            std::size_t inputSize) {
  Played out;
  Exchange ex;
  if (!ex.begin(kind, settings())) fail("an exchange that cannot begin", inputSize);
  ex.opening();
  std::size_t cut = 0;
  const Next next = zulproxy::testing::playConnection(
      ex, stream, closes, out.sent,
      [&]() -> std::size_t {
        return cuts.empty() ? 0 : static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 17;
      },
      [](std::size_t) {});
  for (const std::string& message : out.sent) {
    if (message.empty()) fail("an empty message", inputSize);
  }
  if (closes && next.kind == Next::kWait) fail("waiting after the end of the stream", inputSize);
  if (out.sent.size() > 3) fail("more than three messages on one connection", inputSize);
  out.end = next.kind;
  if (next.kind == Next::kDone) {
    out.status = ex.status();
    out.body = ex.body();
    if (out.body.size() > kMaxBody) fail("a body longer than kept", inputSize);
    if (out.status < 100 || out.status > 999) fail("a status out of range", inputSize);
  }
  // As a probe's end does: the next play is lent the buffers, with these bytes in them.
  ex.release();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const ProxyProtocol kinds[] = {ProxyProtocol::kHttp, ProxyProtocol::kSocks5,
                                 ProxyProtocol::kSocks4};
  const ProxyProtocol kind = kinds[(data[0] & 0x7f) % 3];
  const bool closes = (data[0] & 0x80) != 0;
  const std::string_view cuts = in.substr(1, 1 + data[1] % 8);
  const std::string_view stream = in.substr(1 + cuts.size());
  const Played whole = play(kind, stream, closes, {}, size);
  const Played cut = play(kind, stream, closes, cuts, size);
  const Played bytes = play(kind, stream, closes, "\x01", size);
  if (!(whole == cut)) fail("cut in pieces, the stream ends another way", size);
  if (!(whole == bytes)) fail("one byte at a time, the stream ends another way", size);
  return 0;
}
