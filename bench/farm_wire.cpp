/*
 * Checks a proxy client's bytes one at a time against what its label's protocol expects, and tells
 * the caller when a message is complete. scanClient copies the scan it is given and feeds bytes to
 * take, which moves the phase on and resets the byte count between handshake messages. It stops at
 * the first event other than kNeedMore, so the caller acts on that event, then passes the returned
 * scan and the untaken bytes to the next call.
 */
#include "farm_wire.hpp"

namespace zulproxy::bench {

namespace {

using Phase = ClientScan::Phase;

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kConnect = "CONNECT ";

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// One byte of a head: true once its blank line is complete.
bool endsHead(ClientScan& s, char ch) {
  // The fourth matching byte ends the head, and both callers then leave the head phase, so blank
  // never indexes past the pattern.
  if (ch == kBlankLine[s.blank]) return ++s.blank == kBlankLine.size();
  // A mismatched CR may itself start the blank line: in "\r\n\r\r\n\r\n" the third CR drops the
  // count from 3 to 1, and the match still completes.
  s.blank = ch == '\r' ? 1 : 0;
  return false;
}

bool addressAllowed(const ClientScan& s, const ClientRules& rules) {
  return !rules.address || *rules.address == s.address;
}

// One byte; kNeedMore unless it completes a message or is wrong.
ClientEvent take(ClientScan& s, char ch, const ClientRules& rules) {
  const auto byte = static_cast<std::uint8_t>(ch);
  const std::uint32_t i = s.at++;
  switch (s.phase) {
    case Phase::kHttpHead:
      if (s.method < kConnect.size()) {
        if (ch != kConnect[s.method]) {
          // Jumping to 8 settles that this is no CONNECT, so later header text is not compared.
          s.method = static_cast<std::uint8_t>(kConnect.size());
        } else if (++s.method == kConnect.size()) {
          s.connectMethod = true;
        }
      }
      if (endsHead(s, ch)) {
        s.phase = Phase::kDone;
        return ClientEvent::kRequest;
      }
      // Tested after endsHead, so a head whose blank line completes on byte 16385 still passes.
      return s.at > kMaxRequestHead ? ClientEvent::kWrong : ClientEvent::kNeedMore;

    case Phase::kSocks5Greeting: {
      static constexpr std::uint8_t kGreeting[] = {0x05, 0x01, 0x00};
      if (byte != kGreeting[i]) return ClientEvent::kWrong;
      if (i + 1 < sizeof kGreeting) return ClientEvent::kNeedMore;
      s.phase = Phase::kSocks5Connect;
      s.at = 0;
      return ClientEvent::kSocks5Method;
    }

    case Phase::kSocks5Connect: {
      if (i < 3)
        return byte == (i == 0   ? 0x05
                        : i == 1 ? 0x01
                                 : 0x00)
                   ? ClientEvent::kNeedMore
                   : ClientEvent::kWrong;
      if (i == 3) {
        s.addressType = byte;
        return byte == 0x01 || byte == 0x03 ? ClientEvent::kNeedMore : ClientEvent::kWrong;
      }
      // The address runs from byte 4 to `portAt`, the port's two bytes follow.
      std::uint32_t portAt = 8;
      if (s.addressType == 0x01) {
        if (i < 8) {
          s.address = (s.address << 8) | byte;
          if (i == 7 && !addressAllowed(s, rules)) return ClientEvent::kWrong;
          return ClientEvent::kNeedMore;
        }
      } else {
        if (i == 4) {
          s.nameLength = byte;
          // Requiring the exact length here keeps the index into rules.host below in range.
          return byte == rules.host.size() && byte > 0 ? ClientEvent::kNeedMore
                                                       : ClientEvent::kWrong;
        }
        // For "httpbin.org", 11 bytes long, the name fills bytes 5 to 15 and the port bytes 16 and
        // 17.
        portAt = 5 + s.nameLength;
        if (i < portAt) {
          return lower(ch) == lower(rules.host[i - 5]) ? ClientEvent::kNeedMore
                                                       : ClientEvent::kWrong;
        }
      }
      // High byte first: 00 then 50 (hex) gives 80.
      s.port = static_cast<std::uint16_t>((s.port << 8) | byte);
      if (i == portAt) return ClientEvent::kNeedMore;
      if (s.port != rules.port) return ClientEvent::kWrong;
      s.phase = Phase::kRequestLine;
      s.at = 0;
      return ClientEvent::kSocks5Reply;
    }

    case Phase::kSocks4Connect:
      if (i < 2)
        return byte == (i == 0 ? 0x04 : 0x01) ? ClientEvent::kNeedMore : ClientEvent::kWrong;
      if (i < 4) {
        s.port = static_cast<std::uint16_t>((s.port << 8) | byte);
        return i == 3 && s.port != rules.port ? ClientEvent::kWrong : ClientEvent::kNeedMore;
      }
      s.address = (s.address << 8) | byte;
      if (i < 7) return ClientEvent::kNeedMore;
      if (!addressAllowed(s, rules)) return ClientEvent::kWrong;
      s.phase = Phase::kSocks4UserId;
      s.at = 0;
      return ClientEvent::kNeedMore;

    case Phase::kSocks4UserId:
      // Allows 255 nonzero bytes and then the terminator; a 256th nonzero byte is wrong.
      if (byte != 0) return s.at > kMaxUserId ? ClientEvent::kWrong : ClientEvent::kNeedMore;
      s.phase = Phase::kRequestLine;
      s.at = 0;
      return ClientEvent::kSocks4Reply;

    case Phase::kRequestLine:
      if (ch != kTunnelRequestLine[i]) return ClientEvent::kWrong;
      if (s.at == kTunnelRequestLine.size()) {
        // The line's own CR LF starts the blank line that ends the head.
        s.phase = Phase::kTunnelHead;
        // The byte count is not reset here, so the request line counts towards kMaxRequestHead. A
        // bare CR LF next completes a head without headers.
        s.blank = 2;
      }
      return ClientEvent::kNeedMore;

    case Phase::kTunnelHead:
      if (endsHead(s, ch)) {
        s.phase = Phase::kDone;
        return ClientEvent::kRequest;
      }
      return s.at > kMaxRequestHead ? ClientEvent::kWrong : ClientEvent::kNeedMore;

    case Phase::kDone:
    case Phase::kWrong:
      return ClientEvent::kNeedMore;
  }
  return ClientEvent::kWrong;
}

}  // namespace

ClientScan ClientScan::start(Label label) {
  ClientScan s;
  s.phase = label == Label::kSocks4   ? Phase::kSocks4Connect
            : label == Label::kSocks5 ? Phase::kSocks5Greeting
                                      : Phase::kHttpHead;
  return s;
}

ClientStep scanClient(const ClientScan& scan, std::string_view got, const ClientRules& rules) {
  ClientStep step{scan, ClientEvent::kNeedMore, 0};
  if (scan.phase == Phase::kDone || scan.phase == Phase::kWrong) {
    step.taken = got.size();
    return step;
  }
  while (step.taken < got.size()) {
    const ClientEvent event = take(step.scan, got[step.taken++], rules);
    // take only reports the error; storing the phase here makes later calls swallow their input.
    // The offending byte counts as taken.
    if (event == ClientEvent::kWrong) step.scan.phase = Phase::kWrong;
    if (event != ClientEvent::kNeedMore) {
      step.event = event;
      return step;
    }
  }
  return step;
}

}  // namespace zulproxy::bench
