// A probe's exchange with no socket: the answers of the real-peer tests fed
// to it whole and in pieces as small as one byte, what it sends in reply,
// and how each probe ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check/verdict.hpp"
#include "echo_body.hpp"
#include "exchange_driver.hpp"
#include "http_response.hpp"
#include "probe/exchange.hpp"

namespace zulproxy::probe {
namespace {

using testing::chunkedEcho;
using testing::echoBody;
using testing::echoWithHeadOf;
using testing::httpResponse;

// Takes ints so that values above 127, such as 0xFF, need no cast at the call. The string keeps
// its length, so zero bytes inside a message count like others.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The bytes fed so far stand for the clock, so the time a head was taken
// at says how much of the answer had come.
std::size_t fed = 0;
// One byte fed is one nanosecond since the epoch, which lets play read a time point back as a byte
// count.
std::chrono::steady_clock::time_point fedClock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fed));
}

// The loop's settings as the program makes them, the echo host's address
// for SOCKS4 given.
struct Settings {
  // The exchange settings point at the two buffer members of this same object, so it has to stay
  // where it was built and outlive the exchanges that use it.
  Settings() : exchange(probeSettings()) {
    exchange.usualBuffers = &usualBuffers;
    exchange.buffers = &buffers;
    exchange.now = &fedClock;
  }
  static ProbeSettings probeSettings() {
    ProbeSettings s;
    s.url = kEchoUrl;
    s.socks4Address = "10.1.2.3";
    return s;
  }
  UsualBuffers usualBuffers;
  AnswerBuffers buffers;
  ExchangeSettings exchange;
};

// How one probe went: the messages sent on each connection, and its end.
struct Played {
  std::vector<std::vector<std::string>> sent;  // one list per connection
  std::string end;  // "done", "failed", "waiting", "hand over <url> <requests left>"
  int status = 0;
  std::string body;
  std::size_t headAt = 0;             // bytes fed when the final head was taken
  std::vector<std::string> lookedUp;  // hosts looked up for SOCKS4
};

// Plays a probe against a proxy that sends `streams[k]` on its k-th
// connection, `piece` bytes at a time from the moment the connection is
// made, and then ends the stream if `closes`. A look-up finds 10.9.9.9.
Played play(ProxyProtocol kind, const std::vector<std::string>& streams, std::size_t piece,
            bool closes) {
  // Static, so all plays borrow from the same buffers, one after another, as the probes of one
  // loop do.
  static Settings settings;
  Played out;
  Exchange ex;
  // Set back before the probe begins and not between its connections: headAt counts the bytes of
  // every connection the probe has had.
  fed = 0;
  if (!ex.begin(kind, settings.exchange)) {
    out.end = "failed";
    return out;
  }
  for (std::size_t k = 0; k < streams.size(); ++k) {
    // Each connection is announced to the exchange before it is played. Its list of messages is
    // added even if nothing gets sent, so the size of sent is the number of connections opened.
    ex.opening();
    out.sent.emplace_back();
    const Next next = testing::playConnection(
        ex, streams[k], closes, out.sent.back(), [piece] { return piece; },
        [](std::size_t n) { fed += n; });
    switch (next.kind) {
      case Next::kWait:
        out.end = "waiting";
        return out;
      // A connection that ends with the exchange still wanting to send counts as failed too.
      case Next::kSend:
      case Next::kFail:
        out.end = "failed";
        return out;
      case Next::kDone:
        out.end = "done";
        out.status = ex.status();
        out.body = ex.body();
        // Undoes fedClock: the nanoseconds since the epoch are the bytes fed when the head was
        // complete.
        out.headAt = static_cast<std::size_t>(ex.headEnd().time_since_epoch().count());
        return out;
      case Next::kHandOver:
        // The text carries the count as well, so one comparison checks both where the probe goes
        // on and how many requests it may still make.
        out.end = "hand over " + ex.target().url + " " + std::to_string(ex.requestsLeft());
        return out;
      case Next::kLookUp:
        out.lookedUp.emplace_back(ex.lookUpHost());
        // The address has its first octet in the highest byte: 0x0a090909 is 10.9.9.9. The look-up
        // falls between two connections, so the next stream is played on a new one, as after a
        // plain reconnect.
        ex.resolved(0x0a090909);
        break;
      case Next::kReconnect:
        break;
    }
  }
  // The exchange asked for one more connection than the test has streams. The text differs from
  // every end a test expects, so such a run cannot pass as a failed probe.
  out.end = "reconnecting, with no connection left to play";
  return out;
}

// The pieces every answer is fed in: whole, one byte at a time, and a size
// that splits every message somewhere inside.
constexpr std::size_t kPieces[] = {1 << 20, 1, 3};

// The order matters: these are built at start-up from top to bottom, and kEcho200 copies kEcho.
const std::string kEcho = echoBody("127.0.0.1");
const std::string kEcho200 = httpResponse(200, "OK", kEcho);
const std::string kGetToProxy =
    "GET http://httpbin.org/ip HTTP/1.1\r\n";  // the start of what an HTTP proxy gets
// Through a SOCKS tunnel the request reaches the host itself, so it names the path alone, where an
// HTTP proxy needs the whole URL.
const std::string kGetInTunnel = "GET /ip HTTP/1.1\r\n";
// Version 5, then method 0, no authentication.
const std::string kSocks5Choice = bytes({0x05, 0x00});
const std::string kSocks5Granted = bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38});
// Eight bytes: a zero, 0x5a for granted, port 1080 and the address 10.0.0.7.
const std::string kSocks4Granted = bytes({0x00, 0x5a, 0x04, 0x38, 0x0a, 0x00, 0x00, 0x07});

// One probe that needs a single connection. With closes false, a probe that wrongly waits for more
// shows up as "waiting" instead of being ended by the close.
struct Case {
  const char* name;
  ProxyProtocol kind;
  std::string stream;  // all the proxy sends on the one connection
  bool closes;         // and then it ends the stream
  std::string end;
  int status = 0;    // with "done"
  std::string body;  // with "done"
};

// Plays the case once per piece size and expects the same end each time, so the result may not
// depend on how the bytes were split. Status and body are compared only if the probe was done;
// otherwise the wrong end is reported alone.
void expectPlays(const Case& c) {
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
    const Played got = play(c.kind, {c.stream}, piece, c.closes);
    EXPECT_EQ(got.end, c.end);
    if (c.end == "done" && got.end == "done") {
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
    }
  }
}

TEST(ProbeExchange, AnswersFramedAnyValidWayAreTakenWhole) {
  const std::string chunked = chunkedEcho();
  // The SOCKS5 replies vary in the bound address, whose length decides where the HTTP answer
  // starts. For IPv6 it is 15 zero bytes and a 1, sixteen in all; for a name, a length byte of 10
  // and the ten letters of "proxy.test", or a length of 0 and nothing. Two port bytes follow in
  // each case. Taking one byte too many or too few would spoil the status line after it.
  const Case cases[] = {
      {"an HTTP proxy", ProxyProtocol::kHttp, kEcho200, true, "done", 200, kEcho},
      {"a kept connection: the length decides, not the close", ProxyProtocol::kHttp,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho,
       false, "done", 200, kEcho},
      {"a chunked body with an extension and a trailer", ProxyProtocol::kHttp, chunked, false,
       "done", 200, kEcho},
      {"a body up to the close, without a length", ProxyProtocol::kHttp,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kEcho, true, "done", 200, kEcho},
      {"HTTP/1.0, lines ended by a bare LF, the body up to the close", ProxyProtocol::kHttp,
       "HTTP/1.0 200 OK\nContent-Type: application/json\n\n" + kEcho, true, "done", 200, kEcho},
      {"100 Continue and 103 Early Hints before the 200", ProxyProtocol::kHttp,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; "
       "rel=preload\r\n\r\n" +
           kEcho200,
       true, "done", 200, kEcho},
      {"a head of exactly the size kept", ProxyProtocol::kHttp, echoWithHeadOf(wire::kMaxHead),
       true, "done", 200, kEcho},
      {"a SOCKS5 proxy", ProxyProtocol::kSocks5, kSocks5Choice + kSocks5Granted + kEcho200, true,
       "done", 200, kEcho},
      {"a SOCKS5 proxy choosing method 02", ProxyProtocol::kSocks5,
       bytes({0x05, 0x02}) + kSocks5Granted + kEcho200, true, "done", 200, kEcho},
      {"a SOCKS5 reply with an IPv6 bound address", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x04}) + std::string(15, '\0') +
           bytes({0x01, 0x04, 0x38}) + kEcho200,
       true, "done", 200, kEcho},
      {"a SOCKS5 reply with a bound name", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x03, 10}) + "proxy.test" + bytes({0x04, 0x38}) +
           kEcho200,
       true, "done", 200, kEcho},
      {"a SOCKS5 reply with an empty bound name", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x03, 0x00, 0x04, 0x38}) + kEcho200, true, "done",
       200, kEcho},
      {"a SOCKS4 proxy with a bound address and port", ProxyProtocol::kSocks4,
       kSocks4Granted + kEcho200, true, "done", 200, kEcho},
      // The status and body go to the verdict, which judges them.
      {"204", ProxyProtocol::kHttp, httpResponse(204, "No Content", ""), true, "done", 204, ""},
      {"403, its body not waited for", ProxyProtocol::kHttp,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n", false, "done", 403, ""},
      {"302 without Location", ProxyProtocol::kHttp, httpResponse(302, "Found", ""), true, "done",
       302, ""},
      {"200 with an empty body", ProxyProtocol::kHttp, httpResponse(200, "OK", ""), true, "done",
       200, ""},
  };
  for (const Case& c : cases) expectPlays(c);
}

TEST(ProbeExchange, MalformedOrOverlongAnswersFail) {
  // Where closes is false, the bytes alone must decide, since waiting for more would end as
  // "waiting". The reply with address type 02 stops right at that byte: its length cannot be
  // known, so there is nothing to wait for. The head of kMaxHead + 1 bytes is the other side of
  // the limit that the test above meets exactly.
  const Case cases[] = {
      {"SOCKS5 method FF", ProxyProtocol::kSocks5, bytes({0x05, 0xFF}), false, "failed", 0, ""},
      {"SOCKS5 version 4 in the choice", ProxyProtocol::kSocks5, bytes({0x04, 0x00}), false,
       "failed", 0, ""},
      {"SOCKS5 connection refused", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), false, "failed", 0, ""},
      {"SOCKS5 reply with address type 02", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x02}), false, "failed", 0, ""},
      {"SOCKS4 rejected", ProxyProtocol::kSocks4, bytes({0x00, 0x5b, 0, 0, 0, 0, 0, 0}), false,
       "failed", 0, ""},
      {"not HTTP at all", ProxyProtocol::kHttp, "hello there\r\n\r\n", false, "failed", 0, ""},
      {"101 Switching Protocols", ProxyProtocol::kHttp,
       "HTTP/1.1 101 Switching Protocols\r\n\r\n" + kEcho200, true, "failed", 0, ""},
      {"a head one byte longer than kept", ProxyProtocol::kHttp, echoWithHeadOf(wire::kMaxHead + 1),
       true, "failed", 0, ""},
      {"a body longer than kept", ProxyProtocol::kHttp,
       httpResponse(200, "OK", kEcho + std::string(5000, ' ')), true, "failed", 0, ""},
      {"a body up to the close longer than kept", ProxyProtocol::kHttp,
       "HTTP/1.1 200 OK\r\n\r\n" + kEcho + std::string(5000, ' '), true, "failed", 0, ""},
  };
  for (const Case& c : cases) expectPlays(c);
}

// The end of the stream in the middle of an answer decides at once; silence
// decides nothing, and the loop's deadline ends the probe.
TEST(ProbeExchange, AnswersCutShortFailAtTheEndAndSilenceWaits) {
  const std::string chunked = chunkedEcho();
  // A 200 whose 40 bytes of body never come. Unlike the 403 above, which is done at its head, it
  // needs the body before it can end well.
  const std::string promised = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  // Has no end of its own, because each cut is played with both endings.
  struct Cut {
    const char* name;
    ProxyProtocol kind;
    std::string stream;
  };
  // Cuts fall inside each part of the exchange. The SOCKS5 reply of ten bytes loses its last, half
  // of the port; the name promises 7 bytes and brings 5; the SOCKS4 reply stops at 4 and at 7 of
  // its 8 bytes.
  const Cut cuts[] = {
      {"nothing at all", ProxyProtocol::kHttp, ""},
      {"nothing at all", ProxyProtocol::kSocks5, ""},
      {"nothing at all", ProxyProtocol::kSocks4, ""},
      {"right after the head, a body promised", ProxyProtocol::kHttp, promised},
      {"in the middle of the body", ProxyProtocol::kHttp, kEcho200.substr(0, kEcho200.size() - 5)},
      {"in the middle of the head", ProxyProtocol::kHttp, kEcho200.substr(0, 20)},
      {"before the last chunk", ProxyProtocol::kHttp, chunked.substr(0, chunked.rfind("0\r\n"))},
      {"in the SOCKS5 method choice", ProxyProtocol::kSocks5, bytes({0x05})},
      {"in the SOCKS5 reply's address", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x01, 0x7f, 0x00})},
      {"in the SOCKS5 reply's port", ProxyProtocol::kSocks5,
       kSocks5Choice + kSocks5Granted.substr(0, 9)},
      {"in the SOCKS5 reply's name", ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x00, 0x00, 0x03, 0x07}) + "httpb"},
      {"in the SOCKS4 reply", ProxyProtocol::kSocks4, kSocks4Granted.substr(0, 4)},
      {"one byte short of the SOCKS4 reply", ProxyProtocol::kSocks4, kSocks4Granted.substr(0, 7)},
  };
  for (const Cut& cut : cuts) {
    // The same bytes twice: with the stream ended the probe fails at once, and with it open the
    // probe is still waiting.
    expectPlays({cut.name, cut.kind, cut.stream, true, "failed", 0, ""});
    expectPlays({cut.name, cut.kind, cut.stream, false, "waiting", 0, ""});
  }
}

// What goes out, and when: each message only once the answer before it is
// in, and nothing after a refusal.
TEST(ProbeExchange, EachKindSendsItsMessagesInTurn) {
  // Holds only how each message begins, but the number of entries is the exact number of messages
  // expected.
  struct Sent {
    const char* name;
    ProxyProtocol kind;
    std::string stream;
    std::vector<std::string> starts;  // how each message sent begins
  };
  // Version 5, command 1 for CONNECT, a reserved byte and address type 3 for a name: length 11,
  // "httpbin.org", then port 0x0050, which is 80.
  const std::string socks5Connect =
      bytes({0x05, 0x01, 0x00, 0x03, 11}) + "httpbin.org" + bytes({0x00, 0x50});
  const Sent cases[] = {
      {"HTTP: one GET in absolute form", ProxyProtocol::kHttp, kEcho200, {kGetToProxy}},
      {"SOCKS5: greeting, CONNECT naming the host unresolved, GET in origin form",
       ProxyProtocol::kSocks5,
       kSocks5Choice + kSocks5Granted + kEcho200,
       {bytes({0x05, 0x01, 0x00}), socks5Connect, kGetInTunnel}},
      {"SOCKS5 answering FF: the greeting alone",
       ProxyProtocol::kSocks5,
       bytes({0x05, 0xFF}),
       {bytes({0x05, 0x01, 0x00})}},
      {"SOCKS5 refusing the CONNECT: no GET",
       ProxyProtocol::kSocks5,
       kSocks5Choice + bytes({0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}),
       {bytes({0x05, 0x01, 0x00}), socks5Connect}},
      {"SOCKS5 silent after the choice: the CONNECT, no GET",
       ProxyProtocol::kSocks5,
       kSocks5Choice,
       {bytes({0x05, 0x01, 0x00}), socks5Connect}},
      {"SOCKS4: CONNECT with the echo host's address given, then the GET",
       ProxyProtocol::kSocks4,
       kSocks4Granted + kEcho200,
       {bytes({0x04, 0x01, 0x00, 0x50, 10, 1, 2, 3, 0x00}), kGetInTunnel}},
  };
  for (const Sent& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      // The stream stays open and the end is not checked, because some of these probes are done,
      // some fail and one waits.
      const Played got = play(c.kind, {c.stream}, piece, false);
      ASSERT_EQ(got.sent.size(), 1u);
      // The count has to hold before the loop below indexes both lists side by side.
      ASSERT_EQ(got.sent[0].size(), c.starts.size());
      for (std::size_t i = 0; i < c.starts.size(); ++i) {
        EXPECT_TRUE(got.sent[0][i].starts_with(c.starts[i])) << i << ": " << got.sent[0][i];
      }
      // The whole GET: a Host header, and no header a proxy would act on.
      const std::string& get = got.sent[0].back();
      // After a refusal or silence the last message is a greeting or a CONNECT, to which these
      // checks do not apply.
      if (get.starts_with("GET ")) {
        EXPECT_NE(get.find("\r\nHost: httpbin.org\r\n"), std::string::npos) << get;
        EXPECT_EQ(get.find("Proxy-Authorization"), std::string::npos) << get;
        EXPECT_TRUE(get.ends_with("\r\n\r\n")) << get;
      }
    }
  }
}

// The latency ends with the final head, not with its body or an interim head.
TEST(ProbeExchange, TheTimeIsTakenWhenTheFinalHeadIsIn) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The answer without its body, which is the head up to and including the empty line.
  const std::string head200 = kEcho200.substr(0, kEcho200.size() - kEcho.size());
  struct Timed {
    const char* name;
    ProxyProtocol kind;
    std::string stream;
    std::size_t headAt;
  };
  // Each expected time is the sum of all bytes up to the end of the final head, with the interim
  // head or the SOCKS replies before it counted in.
  const Timed cases[] = {
      {"a head and its body", ProxyProtocol::kHttp, kEcho200, head200.size()},
      {"an interim head first", ProxyProtocol::kHttp, interim + kEcho200,
       interim.size() + head200.size()},
      {"through SOCKS5", ProxyProtocol::kSocks5, kSocks5Choice + kSocks5Granted + kEcho200,
       kSocks5Choice.size() + kSocks5Granted.size() + head200.size()},
  };
  for (const Timed& c : cases) {
    // Fed byte by byte, so the clock stands exactly at the head's last byte when the head is
    // complete. A larger piece could bring part of the body along and move the count.
    const Played got = play(c.kind, {c.stream}, 1, true);
    ASSERT_EQ(got.end, "done") << c.name;
    EXPECT_EQ(got.headAt, c.headAt) << c.name;
  }
}

// Takes a path or a whole URL, and the answer has an empty body.
std::string redirectTo(const std::string& location) {
  return httpResponse(302, "Found", "", "Location: " + location + "\r\n");
}

// Ten requests in all; each redirect on a new connection through the same
// proxy, named as each kind of proxy names it; https goes on elsewhere with
// the requests left.
TEST(ProbeExchange, RedirectsGoOnANewConnectionTenRequestsAtMost) {
  for (const ProxyProtocol kind :
       {ProxyProtocol::kHttp, ProxyProtocol::kSocks5, ProxyProtocol::kSocks4}) {
    // Each connection to a SOCKS proxy starts with a new handshake, so these replies precede the
    // HTTP answer in every stream. An HTTP proxy has none.
    const std::string tunnel = kind == ProxyProtocol::kSocks5   ? kSocks5Choice + kSocks5Granted
                               : kind == ProxyProtocol::kSocks4 ? kSocks4Granted
                                                                : "";
    // Either side of the limit: nine redirects and the final answer make ten requests, while ten
    // redirects would need an eleventh.
    for (const std::size_t hops : {9u, 10u}) {
      SCOPED_TRACE(std::to_string(hops) + " redirects, proxy kind " +
                   std::to_string(static_cast<int>(kind)));
      std::vector<std::string> streams;
      for (std::size_t k = 1; k <= hops; ++k) {
        // Stream k redirects to /hop/k, so the request on connection k + 1 asks for /hop/k.
        streams.push_back(tunnel + redirectTo("/hop/" + std::to_string(k)));
      }
      // With ten redirects this stream is left unplayed, since the probe has failed by then.
      streams.push_back(tunnel + kEcho200);
      const Played got = play(kind, streams, 1, true);
      EXPECT_EQ(got.end, hops == 9 ? "done" : "failed");
      // Ten in both runs: the probe that fails does so on its tenth answer, without opening
      // another connection.
      EXPECT_EQ(got.sent.size(), 10u) << "connections opened";
      // The last message on the last connection is the tenth request in both runs, and it asks for
      // /hop/9. The check for an empty list keeps back() from being called on one.
      const std::string last = got.sent.back().empty() ? "" : got.sent.back().back();
      const std::string target =
          kind == ProxyProtocol::kHttp ? "http://httpbin.org/hop/9" : "/hop/9";
      EXPECT_TRUE(last.starts_with("GET " + target + " HTTP/1.1\r\n")) << last;
    }
  }

  // One redirect from the echo host to location; firstMessage shows whom the second connection is
  // then asked to reach.
  struct Hop {
    const char* name;
    ProxyProtocol kind;
    std::string location;
    std::string firstMessage;  // on the second connection
    std::vector<std::string> lookedUp;
  };
  const Hop hops[] = {
      {"SOCKS5 to another host and port",
       ProxyProtocol::kSocks5,
       "http://lists.test:8081/x",
       bytes({0x05, 0x01, 0x00}),
       {}},
      {"SOCKS4 to an IPv4 literal",
       ProxyProtocol::kSocks4,
       "http://127.0.0.2:8082/z",
       bytes({0x04, 0x01, 0x1f, 0x92, 127, 0, 0, 2, 0x00}),
       {}},
      {"SOCKS4 to the echo host: its address given, not looked up",
       ProxyProtocol::kSocks4,
       "http://HTTPBIN.org:8080/ip",
       bytes({0x04, 0x01, 0x1f, 0x90, 10, 1, 2, 3, 0x00}),
       {}},
      {"SOCKS4 to another name: looked up",
       ProxyProtocol::kSocks4,
       "http://lists.test/y",
       bytes({0x04, 0x01, 0x00, 0x50, 10, 9, 9, 9, 0x00}),
       {"lists.test"}},
      {"HTTP to another host",
       ProxyProtocol::kHttp,
       "http://lists.test:8081/x",
       "GET http://lists.test:8081/x HTTP/1.1\r\nHost: lists.test:8081\r\n",
       {}},
  };
  for (const Hop& h : hops) {
    const std::string tunnel = h.kind == ProxyProtocol::kSocks5   ? kSocks5Choice + kSocks5Granted
                               : h.kind == ProxyProtocol::kSocks4 ? kSocks4Granted
                                                                  : "";
    // Both connections get the full handshake of their kind, so a redirect that tried to reuse the
    // first tunnel would not fit these streams.
    const Played got = play(h.kind, {tunnel + redirectTo(h.location), tunnel + kEcho200}, 3, true);
    EXPECT_EQ(got.end, "done") << h.name;
    ASSERT_EQ(got.sent.size(), 2u) << h.name;
    ASSERT_FALSE(got.sent[1].empty()) << h.name;
    EXPECT_TRUE(got.sent[1][0].starts_with(h.firstMessage)) << h.name << ": " << got.sent[1][0];
    EXPECT_EQ(got.lookedUp, h.lookedUp) << h.name;
  }
  // The CONNECT of the second connection: a name of 10 bytes, "lists.test", and port 0x1f91, which
  // is 8081.
  const std::string socks5ToLists =
      bytes({0x05, 0x01, 0x00, 0x03, 10}) + "lists.test" + bytes({0x1f, 0x91});
  const Played socks5 =
      play(ProxyProtocol::kSocks5,
           {kSocks5Choice + kSocks5Granted + redirectTo("http://lists.test:8081/x"),
            kSocks5Choice + kSocks5Granted + kEcho200},
           1, true);
  ASSERT_EQ(socks5.sent.size(), 2u);
  // Greeting, CONNECT and GET; the last two are where the new host, port and path must show.
  ASSERT_EQ(socks5.sent[1].size(), 3u);
  EXPECT_EQ(socks5.sent[1][1], socks5ToLists);
  EXPECT_TRUE(socks5.sent[1][2].starts_with("GET /x HTTP/1.1\r\nHost: lists.test:8081\r\n"));

  const Played https =
      play(ProxyProtocol::kHttp, {redirectTo("/a"), redirectTo("https://lists.test/b")}, 1, true);
  // Two of the ten requests are spent, for the first URL and for /a, so 8 are left. The second
  // redirect leads to https, which the exchange does not follow itself.
  EXPECT_EQ(https.end, "hand over https://lists.test/b 8");
}

// A loop's exchanges borrow their buffers from one lender when bytes come
// and give them back when they end: answers that arrive interleaved, a byte
// at a time, while others end and new probes take the buffers they gave
// back, each stay whole and apart. One answer outgrows the usual buffer.
TEST(ProbeExchange, ExchangesSharingTheirBuffersKeepTheirOwnBytes) {
  // Settings of this test's own, so the buffers passed around here are shared by its four
  // exchanges alone.
  Settings settings;
  std::vector<std::string> answers;
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    bodies.push_back(echoBody("10.0.0." + std::to_string(i + 1)));
    // The sixth answer carries a header of some 2000 bytes, the one meant to outgrow the usual
    // buffer. Its neighbours keep theirs small, so both sizes are in use side by side.
    answers.push_back(
        i == 5 ? httpResponse(200, "OK", bodies.back(), "X-Pad: " + std::string(2000, 'p') + "\r\n")
               : httpResponse(200, "OK", bodies.back()));
  }
  // One exchange with the answer it is being fed and the position of that answer's next byte; over
  // once no answers are left for it.
  struct Running {
    Exchange ex;
    std::size_t answer = 0;
    std::size_t at = 0;
    bool over = false;
  };
  Running running[4];
  std::size_t next = 0;
  // Gives an exchange the next unused answer and brings it to the point where its request counts
  // as sent and it waits for bytes. It serves for the first start and for starting the same
  // exchange again after release.
  auto start = [&](Running& r) {
    r.answer = next++;
    r.at = 0;
    ASSERT_TRUE(r.ex.begin(ProxyProtocol::kHttp, settings.exchange));
    r.ex.opening();
    ASSERT_EQ(r.ex.connected().kind, Next::kSend);
    ASSERT_EQ(r.ex.advance().kind, Next::kWait);
  };
  for (Running& r : running) start(r);
  std::vector<std::string> got(answers.size());
  // Every turn feeds one byte to each exchange still running. The limit on turns ends the test if
  // one of them never finishes.
  for (int turn = 0; turn < 20000 && std::any_of(std::begin(running), std::end(running),
                                                 [](const Running& r) { return !r.over; });
       ++turn) {
    for (Running& r : running) {
      if (r.over) continue;
      const std::string& answer = answers[r.answer];
      // Asked for again before each byte and used at once, so no span is kept while the exchange
      // may change its buffer.
      const std::span<char> room = r.ex.room();
      ASSERT_FALSE(room.empty()) << "answer " << r.answer;
      room[0] = answer[r.at++];
      r.ex.arrived(1);
      const Next n = r.ex.advance();
      // Waiting is right only while bytes remain. After the last byte the exchange must be done,
      // and a wait then falls through to the failing check below. This also keeps the position
      // within the answer.
      if (n.kind == Next::kWait && r.at < answer.size()) continue;
      ASSERT_EQ(n.kind, Next::kDone) << "answer " << r.answer << " at byte " << r.at;
      // Copied out before release, because the bytes lie in a buffer that another exchange may
      // take next.
      got[r.answer] = r.ex.body();
      r.ex.release();  // as the probe's end does
      if (next < answers.size()) {
        // Starts while the other exchanges are in the middle of their answers, which is when a
        // buffer lent twice would mix their bytes.
        start(r);
      } else {
        r.over = true;
      }
    }
  }
  // Results are stored by answer and not by the order in which they ended, so a body that went to
  // the wrong probe shows as a difference.
  EXPECT_EQ(got, bodies);
}

TEST(ProbeExchange, CannotStartWithoutWhatItNeeds) {
  AnswerBuffers buffers;
  struct Start {
    const char* name;
    const char* url;
    const char* socks4Address;  // null for none
    ProxyProtocol kind;
    bool starts;
  };
  // Only SOCKS4 depends on the address, as its request carries four octets and no name; 256 does
  // not fit in one of them. The https URL is refused here at the start, while a redirect to https
  // is handed over.
  const Start cases[] = {
      {"plain http", kEchoUrl, nullptr, ProxyProtocol::kHttp, true},
      {"SOCKS4 with the echo host's address", kEchoUrl, "10.1.2.3", ProxyProtocol::kSocks4, true},
      {"SOCKS4 without it", kEchoUrl, nullptr, ProxyProtocol::kSocks4, false},
      {"SOCKS4 with an address that is not one", kEchoUrl, "10.1.2.256", ProxyProtocol::kSocks4,
       false},
      {"an https echo URL", "https://httpbin.org/ip", nullptr, ProxyProtocol::kHttp, false},
      {"a URL that does not parse", "nonsense", nullptr, ProxyProtocol::kSocks5, false},
  };
  for (const Start& c : cases) {
    ProbeSettings s;
    s.url = c.url;
    // With null the field keeps its default, which is how a missing address is played.
    if (c.socks4Address != nullptr) s.socks4Address = c.socks4Address;
    const ExchangeSettings settings(s);
    Exchange ex;
    // Only the answer of begin is judged; no connection is opened.
    EXPECT_EQ(ex.begin(c.kind, settings), c.starts) << c.name;
  }
}

}  // namespace
}  // namespace zulproxy::probe
