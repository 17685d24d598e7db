// libFuzzer target for what the farm reads from its clients (farm_wire).
// Built and run by tests/fuzz/run.sh (clang, -fsanitize=fuzzer,address,
// undefined); not part of the default build.
//
// The first input byte picks the proxy's label and whether the echo host's
// address is known, the second how the rest is cut into pieces. The rest,
// the client's bytes, is scanned in one piece and in pieces; it checks that
//   - every step takes at least one byte and no more than it was given;
//   - the events and the final scan do not depend on the cut;
//   - the events follow the label's exchange (SOCKS5: method, reply,
//     request; SOCKS4: reply, request; HTTP: request), possibly cut short,
//     possibly ending in kWrong, and nothing follows kWrong or kRequest;
//   - the scan grants exactly the exchanges a plain reading of the whole
//     buffer grants: the handshake asks for the echo host on its port (by
//     name or by the known address), and the request line through the
//     tunnel is the origin-form GET, its head ending within the bound.
// Any difference aborts with a message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "farm_wire.hpp"

namespace {

using namespace zulproxy::bench;

[[noreturn]] void fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "farm_wire_fuzz: %s (%zu client bytes)\n", what, size);
  std::abort();
}

struct Scanned {
  std::vector<ClientEvent> events;
  ClientScan last;
};

// `pieceSeed` 0 scans in one piece; otherwise the pieces are 1 to 16 bytes,
// their lengths drawn from the seed.
Scanned scan(Label label, std::string_view bytes, const ClientRules& rules,
             std::uint32_t pieceSeed) {
  Scanned out;
  out.last = ClientScan::start(label);
  std::uint32_t state = pieceSeed;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t piece = bytes.size() - at;
    if (pieceSeed != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 16);
    }
    std::string_view rest = bytes.substr(at, piece);
    at += piece;
    while (!rest.empty()) {
      const ClientStep step = scanClient(out.last, rest, rules);
      if (step.taken == 0 || step.taken > rest.size())
        fail("a step took a wrong count", bytes.size());
      out.last = step.scan;
      rest.remove_prefix(step.taken);
      if (step.event != ClientEvent::kNeedMore) out.events.push_back(step.event);
    }
  }
  return out;
}

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// The head that starts at `from` with the tunnel's request line ends within
// the bound. Only called for a granted request: the bytes are there.
bool goodTunnelHead(std::string_view b, std::size_t from) {
  if (b.substr(from, kTunnelRequestLine.size()) != kTunnelRequestLine) return false;
  const std::size_t end = b.find("\r\n\r\n", from + kTunnelRequestLine.size() - 2);
  return end != std::string_view::npos && end + 4 - from <= kMaxRequestHead + 1;
}

// Whether the bytes hold an exchange that a correct proxy of `label` grants,
// read plainly from the whole buffer.
bool plainlyGranted(Label label, std::string_view b, const ClientRules& rules) {
  const auto addressAt = [&](std::size_t i) {
    const std::uint32_t a = (std::uint32_t{at(b, i)} << 24) | (std::uint32_t{at(b, i + 1)} << 16) |
                            (std::uint32_t{at(b, i + 2)} << 8) | at(b, i + 3);
    return !rules.address || *rules.address == a;
  };
  const auto portAt = [&](std::size_t i) { return (at(b, i) << 8 | at(b, i + 1)) == rules.port; };
  if (label == Label::kHttp) {
    const std::size_t end = b.find("\r\n\r\n");
    return end != std::string_view::npos && end + 4 <= kMaxRequestHead + 1;
  }
  if (label == Label::kSocks4) {
    if (b.size() < 9 || at(b, 0) != 4 || at(b, 1) != 1 || !portAt(2) || !addressAt(4)) return false;
    const std::size_t nul = b.find('\0', 8);
    return nul != std::string_view::npos && nul - 8 <= kMaxUserId && goodTunnelHead(b, nul + 1);
  }
  if (b.size() < 7 || b.substr(0, 3) != std::string_view("\x05\x01\x00", 3) ||
      b.substr(3, 3) != std::string_view("\x05\x01\x00", 3)) {
    return false;
  }
  if (at(b, 6) == 1) return b.size() >= 13 && addressAt(7) && portAt(11) && goodTunnelHead(b, 13);
  if (at(b, 6) != 3 || b.size() < 8 || at(b, 7) != rules.host.size()) return false;
  const std::size_t port = 8 + rules.host.size();
  if (b.size() < port + 2) return false;
  for (std::size_t i = 0; i < rules.host.size(); ++i) {
    if (lower(b[8 + i]) != lower(rules.host[i])) return false;
  }
  return portAt(port) && goodTunnelHead(b, port + 2);
}

void checkGrammar(Label label, const std::vector<ClientEvent>& events, std::size_t size) {
  std::vector<ClientEvent> exchange;
  if (label == Label::kSocks5) exchange = {ClientEvent::kSocks5Method, ClientEvent::kSocks5Reply};
  if (label == Label::kSocks4) exchange = {ClientEvent::kSocks4Reply};
  exchange.push_back(ClientEvent::kRequest);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == ClientEvent::kWrong) {
      if (i + 1 != events.size()) fail("an event after kWrong", size);
      return;
    }
    if (i >= exchange.size() || events[i] != exchange[i]) fail("events out of order", size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Label label = static_cast<Label>((data[0] & 0x7f) % 3);
  ClientRules rules;
  if ((data[0] & 0x80) != 0) rules.address = 0x7f000001;
  const std::uint32_t pieceSeed = 1u + data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const Scanned whole = scan(label, bytes, rules, 0);
  const Scanned pieces = scan(label, bytes, rules, pieceSeed);
  if (whole.events != pieces.events) fail("the events depend on the cut", bytes.size());
  if (whole.last.phase != pieces.last.phase ||
      whole.last.connectMethod != pieces.last.connectMethod) {
    fail("the final scan depends on the cut", bytes.size());
  }
  checkGrammar(label, whole.events, bytes.size());
  const bool granted = !whole.events.empty() && whole.events.back() == ClientEvent::kRequest;
  if (granted != plainlyGranted(label, bytes, rules)) {
    fail(granted ? "granted an exchange a plain reading refuses"
                 : "refused an exchange a plain reading grants",
         bytes.size());
  }
  if (granted && label == Label::kHttp &&
      whole.last.connectMethod != (bytes.substr(0, 8) == "CONNECT ")) {
    fail("CONNECT seen wrongly", bytes.size());
  }
  return 0;
}
