// The probe against real proxy servers and against purpose-built peers, all
// on loopback inside the sandbox, where httpbin.org is our echo server on
// 127.0.0.1:80: the program's own echo URL is what gets fetched.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/verdict.hpp"
#include "flag.hpp"
#include "held_loop.hpp"
#include "net/batch_proxy.hpp"
#include "net/daemon.hpp"
#include "net/fakes.hpp"
#include "net/list_server.hpp"
#include "net/peers.hpp"
#include "net/slow_dns.hpp"
#include "net/tcp_table.hpp"
#include "net/verdict_table.hpp"
#include "platform/fd_limit.hpp"
#include "temp_dir.hpp"
#include "test_time.hpp"
#include "wire/wire.hpp"

namespace zulproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Peers that answer, however slowly the machine runs, answer well within it.
constexpr auto kTimeout = kAmpleTimeout;

ProxyInfo local(const std::string& port, const char* label) {
  return ProxyInfo{"127.0.0.1", port, label, 0};
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The four bytes of a dotted IPv4 address, high byte first.
std::string addressBytes(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// How a SOCKS5 CONNECT names the host of a URL: an IPv4 literal, an IPv6
// literal without its brackets, or the name itself.
std::string socks5Address(const std::string& host) {
  in6_addr v6{};
  if (host.starts_with('[') &&
      ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6)) {
    return bytes({0x04}) + std::string(reinterpret_cast<const char*>(&v6), 16);
  }
  if (isIPv4(host)) return bytes({0x01}) + addressBytes(host);
  return bytes({0x03, static_cast<int>(host.size())}) + host;
}

std::string portBytes(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

// One probe of the proxy on 127.0.0.1:`port`, on a loop of its own.
std::optional<probe::ProbeOutcome> probeOnce(const probe::ProbeSettings& settings,
                                             ProxyProtocol kind, std::uint16_t port) {
  probe::ProbeLoop loop(settings);
  std::optional<probe::ProbeOutcome> outcome;
  loop.start({kind, "127.0.0.1", port}, [&](const probe::ProbeOutcome& o) {
    outcome = o;
    loop.stop();
  });
  loop.run();
  return outcome;
}

// In a step of `scriptedPeer`: read up to the end of a request head.
constexpr std::size_t kRequestHead = 0;

struct Step {
  std::size_t read;  // bytes to read first, or kRequestHead
  std::string write;
};

// A peer that plays `steps`, each a read and then a write, and closes the
// connection after the last; with `hold`, it says nothing more instead,
// until the client leaves.
Peer::Handler scriptedPeer(std::vector<Step> steps, bool hold) {
  return [steps = std::move(steps), hold](PeerConnection& c) {
    for (const Step& step : steps) {
      std::string in;
      const bool read =
          step.read == kRequestHead ? c.readUntil("\r\n\r\n", in) : c.readExact(step.read, in);
      if (!read || !c.write(step.write)) return;
    }
    if (hold) c.waitForClose(kSilentHold);
  };
}

// Answers each request it reads, `delay` after it came, with a redirect to
// the next of `locations`, then with the echo answer; one request per
// connection, the count shared by every connection (and every copy of the
// handler).
Peer::Handler redirectChain(std::vector<std::string> locations,
                            std::chrono::milliseconds delay = 0ms) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [locations = std::move(locations), next, delay](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    std::this_thread::sleep_for(delay);
    const std::size_t k = (*next)++;
    if (k < locations.size()) {
      c.write(httpResponse(302, "Found", "", "Location: " + locations[k] + "\r\n"));
    } else {
      c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
    }
  };
}

class ProbeTest : public ::testing::Test {
 protected:
  EchoServer echo;
  TempDir dir;
};

// --- Real servers from Debian's packages ---------------------------------

std::filesystem::path writeFile(const TempDir& dir, const std::string& name,
                                const std::string& text) {
  const auto path = dir.path() / name;
  std::ofstream(path) << text;
  return path;
}

// How to start each real proxy server on `port`, its configuration in `d`.
using ServerCommand = std::function<std::vector<std::string>(const TempDir& d, std::uint16_t port)>;

std::vector<std::string> tinyproxy(const TempDir& d, std::uint16_t port) {
  const auto conf = writeFile(d, "tinyproxy.conf",
                              "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                  "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\n"
                                  "Allow 127.0.0.1\nLogLevel Info\n");
  return {"tinyproxy", "-d", "-c", conf.string()};
}

std::vector<std::string> microsocks(const TempDir&, std::uint16_t port) {
  return {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
}

// hpsockd, in Debian 12 and 13, speaks SOCKS4 and SOCKS5 on one port. It
// detaches itself at start, so it runs in a pid namespace of its own, and
// it writes its negotiation file, as nobody, in its directory.
std::vector<std::string> hpsockd(const TempDir& d, std::uint16_t port) {
  std::filesystem::permissions(d.path(), std::filesystem::perms::all);
  const auto conf = writeFile(d, "hpsockd.conf", hpsockdConf(d.path().string(), "127.0.0.1", port));
  return inOwnPidNamespace({"hpsockd", "-c", conf.string()});
}

// The root that scripts/test-servers.sh unpacked `program` into: where the
// program found on PATH lies, three folders up (usr/sbin/<program>).
std::filesystem::path unpackedRoot(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code error;
    const auto found = std::filesystem::canonical(std::filesystem::path(dir) / program, error);
    if (!error) return found.parent_path().parent_path().parent_path();
  }
  return {};
}

// squid as an anonymising proxy: it sends "X-Forwarded-For: unknown" in
// place of the client's address, so the echo answer's origin starts with
// that token. No cache, no helper but the one it cannot start without, its
// error pages from the unpacked packages. It runs as proxy, which cannot read
// the servers' cache under /root: what it reads once it runs (the MIME table;
// the error pages, in squid 6) is copied into `d`.
std::vector<std::string> squid(const TempDir& d, std::uint16_t port) {
  std::filesystem::permissions(d.path(), std::filesystem::perms::all);
  const std::filesystem::path root = unpackedRoot("squid");
  // What cannot be copied is in squid's log, and fails the probe.
  std::error_code ignored;
  std::filesystem::copy_file(root / "usr/share/squid/mime.conf", d.path() / "mime.conf", ignored);
  std::filesystem::copy(root / "usr/share/squid/errors/templates", d.path() / "errors", ignored);
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port << "\n"
       << "http_access allow all\nforwarded_for off\n"
       << "cache deny all\ncache_mem 0\naccess_log none\ncache_store_log none\n"
       << "visible_hostname proxy.test\npinger_enable off\nshutdown_lifetime 0 seconds\n"
       << "cache_effective_user proxy\n"
       << "cache_log " << (d.path() / "cache.log").string() << "\n"
       << "pid_filename " << (d.path() / "squid.pid").string() << "\n"
       << "coredump_dir " << d.path().string() << "\n"
       << "mime_table " << (d.path() / "mime.conf").string() << "\n"
       << "error_directory " << (d.path() / "errors").string() << "\n"
       << "icon_directory " << (root / "usr/share/squid/icons").string() << "\n"
       << "unlinkd_program " << (root / "usr/lib/squid/unlinkd").string() << "\n";
  return {"squid", "-N", "-f", writeFile(d, "squid.conf", conf.str()).string()};
}

using ProbeRealServers = ProbeTest;

TEST_F(ProbeRealServers, EachWorksWithASaneLatency) {
  struct Case {
    const char* name;
    const char* label;
    ServerCommand command;
    const char* forwardedFor = nullptr;  // what the echo host must be told, when checked
  };
  const Case all[] = {
      {"tinyproxy (HTTP)", "http", tinyproxy},
      {"microsocks (SOCKS5)", "socks5", microsocks},
      {"hpsockd (SOCKS4)", "socks4", hpsockd},
      {"hpsockd (SOCKS5)", "socks5", hpsockd},
      {"squid, forwarded_for off (HTTP)", "http", squid, "unknown"},
  };
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempDir serverDir;
    const std::uint16_t port = freePort();
    Daemon server(c.command(serverDir, port), port, serverDir.path() / "server.log");
    ASSERT_TRUE(server.ready()) << server.output();
    const std::size_t echoedBefore = echo.peer().connections();

    const std::int64_t speed = checkProxy(local(std::to_string(port), c.label), kTimeout);
    EXPECT_GE(speed, 1) << server.output();
    EXPECT_LT(speed, kTimeout.count());
    EXPECT_EQ(echo.peer().connections(), echoedBefore + 1) << "the request reached the echo host";
    if (c.forwardedFor != nullptr && echo.peer().connections() > echoedBefore) {
      EXPECT_EQ(headerValue(echo.peer().received().back(), "X-Forwarded-For"), c.forwardedFor);
    }
  }
}

// --- What each kind of proxy receives -------------------------------------

using ProbePeers = ProbeTest;

TEST_F(ProbePeers, HttpProxyGetsAnAbsoluteFormRequestAndNeverConnect) {
  Peer proxy(echoingProxy());
  EXPECT_GE(checkProxy(local(proxy.portText(), "http"), kTimeout), 1);
  const auto got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(requestLine(got[0]), "GET http://httpbin.org/ip HTTP/1.1");
  EXPECT_NE(got[0].find("\r\nHost: httpbin.org\r\n"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("CONNECT"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("Proxy-Authorization"), std::string::npos) << got[0];
  EXPECT_EQ(echo.peer().connections(), 0u) << "the fake proxy answered itself";
}

TEST_F(ProbePeers, Socks5OffersNoAuthenticationAndSendsTheNameUnresolved) {
  Peer proxy(socks5Proxy());
  EXPECT_GE(checkProxy(local(proxy.portText(), "socks5"), kTimeout), 1);
  const auto got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  const std::string greeting = bytes({0x05, 0x01, 0x00});
  const std::string request =
      bytes({0x05, 0x01, 0x00, 0x03, 11}) + "httpbin.org" + bytes({0x00, 0x50});
  ASSERT_GE(got[0].size(), greeting.size() + request.size());
  EXPECT_EQ(got[0].substr(0, 3), greeting);
  EXPECT_EQ(got[0].substr(3, request.size()), request);
  EXPECT_EQ(requestLine(got[0].substr(3 + request.size())), "GET /ip HTTP/1.1");
}

TEST_F(ProbePeers, Socks4LabelSpeaksSocks4WithTheResolvedAddress) {
  Peer proxy(socks4OnlyProxy());
  struct Case {
    const char* label;
    bool works;
  };
  const Case cases[] = {{"socks4", true}, {"socks5", false}};
  for (const Case& c : cases) {
    const std::int64_t speed = checkProxy(local(proxy.portText(), c.label), kTimeout);
    EXPECT_EQ(speed >= 1, c.works) << c.label << ": " << speed;
  }
  const auto got = proxy.received();
  ASSERT_EQ(got.size(), 2u);
  // Version 4, CONNECT, port 80, 127.0.0.1 (httpbin.org in the sandbox), an
  // empty user id.
  const std::string request = bytes({0x04, 0x01, 0x00, 0x50, 0x7f, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(got[0].substr(0, request.size()), request);
  EXPECT_EQ(requestLine(got[0].substr(request.size())), "GET /ip HTTP/1.1");
  EXPECT_EQ(static_cast<unsigned char>(got[1][0]), 0x05) << "the socks5 label still speaks SOCKS5";
}

TEST_F(ProbePeers, Socks4SendsTheAddressResolvedOnceByTheProgram) {
  EXPECT_EQ(probeSettings(kTimeout, true).socks4Address, "127.0.0.1");
  EXPECT_FALSE(probeSettings(kTimeout, false).socks4Address.has_value())
      << "no look-up when no SOCKS4 probe runs";

  // Given another address for the echo host, that address is what goes to
  // the proxy: the transfer does not look the name up itself.
  Peer proxy(socks4OnlyProxy());
  probe::ProbeSettings settings = probeSettings(kTimeout, false);
  settings.socks4Address = "10.1.2.3";
  const auto outcome = probeOnce(settings, ProxyProtocol::kSocks4, proxy.port());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_GE(probeVerdict(*outcome), 1);
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0].substr(0, 9),
            bytes({0x04, 0x01, 0x00, 0x50, 0x0a, 0x01, 0x02, 0x03, 0x00}));
}

// An answer that reached the socket within the time-out counts, even when the
// loop was held up past the time-out before it could read it: being late is
// the program's fault, not the proxy's.
TEST_F(ProbePeers, AnswerReceivedInTimeCountsAfterTheLoopWasHeldUp) {
  // Long enough for both requests and the first answer on a busy machine:
  // the held-up probe's answer must be in its socket before its deadline.
  constexpr auto kShort = 5000ms;
  Flag laterAsked;   // the held-up probe's request has arrived
  Flag holdingLoop;  // the loop is held up: the held-up probe may answer
  // Answers only while the loop is held up, so its answer waits in the socket.
  Peer later([&](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    laterAsked.raise();
    if (!holdingLoop.wait(10s)) return;
    c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
  });
  // Answers once the other probe's request is in, so its outcome comes first.
  Peer first([&](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    if (!laterAsked.wait(10s)) return;
    c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
  });

  probe::ProbeLoop loop(probeSettings(kShort, false));
  std::optional<probe::ProbeOutcome> firstOutcome, laterOutcome;
  auto stopWhenBoth = [&] {
    if (firstOutcome && laterOutcome) loop.stop();
  };
  loop.start({ProxyProtocol::kHttp, "127.0.0.1", later.port()}, [&](const probe::ProbeOutcome& o) {
    laterOutcome = o;
    stopWhenBoth();
  });
  loop.start({ProxyProtocol::kHttp, "127.0.0.1", first.port()}, [&](const probe::ProbeOutcome& o) {
    firstOutcome = o;
    holdingLoop.raise();
    // Past the other probe's deadline, as a loop busy with thousands
    // of probes can be.
    std::this_thread::sleep_for(kShort + 500ms);
    stopWhenBoth();
  });
  loop.run();
  ASSERT_TRUE(firstOutcome && laterOutcome);
  EXPECT_GE(probeVerdict(*firstOutcome), 1);
  EXPECT_TRUE(laterOutcome->completed) << "the answer was in the socket before the deadline";
  EXPECT_GE(probeVerdict(*laterOutcome), 1);
}

// More answers arrive while the loop is held up past every deadline than the
// loop takes from the system in one go. Each of them reached its socket in
// time, so each counts, whether or not the loop also looks at its sockets
// itself.
TEST_F(ProbePeers, AnswersInTheSocketsAtTheDeadlineCountHoweverManyAreReady) {
  constexpr std::size_t kProbes = 1500;
  // Every request must be in before the first deadline, also on a busy
  // machine; the loop is then held up past the last.
  constexpr auto kShort = 6000ms;
  ASSERT_GE(platform::raiseOpenFileLimit(), static_cast<std::int64_t>(2 * kProbes + 256))
      << "both ends of every connection are in this process";
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "looking at the sockets too" : "the loop's reports alone");
    BatchProxy proxy(kProbes);
    ASSERT_NE(proxy.port(), 0);
    probe::ProbeSettings settings = probeSettings(kShort, false);
    settings.lookAtSockets = each;
    probe::ProbeLoop loop(settings);
    const HeldRun run = runHeldPastDeadlines(loop, proxy, kProbes, kShort);
    ASSERT_TRUE(run.held);
    std::size_t answered = 0;
    for (const auto& o : run.outcomes) {
      if (o && probeVerdict(*o) >= 1) ++answered;
    }
    EXPECT_EQ(answered, kProbes);
  }
}

// --- Answers that count, however they are framed or sent ---------------------

// (One byte at a time from HTTP, SOCKS5 and SOCKS4 proxies: see the table of
// BothWaysOfWatchingSocketsGiveTheSameOutcomes.)
TEST_F(ProbePeers, AnswersFramedAnyValidWayCount) {
  const std::string body = echoBody("127.0.0.1");
  const std::string echo200 = httpResponse(200, "OK", body);
  // A SOCKS5 proxy whose CONNECT reply names its bound address as `bound`
  // (type, address, port), then the answer.
  auto socks5Bound = [&](const std::string& bound) {
    return scriptedPeer({{3, bytes({0x05, 0x00})},
                         {18, bytes({0x05, 0x00, 0x00}) + bound},
                         {kRequestHead, echo200}},
                        false);
  };
  struct Case {
    const char* name;
    const char* label;
    Peer::Handler handler;
  };
  Case cases[] = {
      {"a chunked body", "http", answeringProxy(chunkedEcho())},
      {"a chunked body, one byte at a time", "http", inPieces(answeringProxy(chunkedEcho()))},
      {"a body up to the close, without a length", "http",
       answeringProxy("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)},
      {"HTTP/1.0, lines ended by a bare LF, the body up to the close", "http",
       answeringProxy("HTTP/1.0 200 OK\nContent-Type: application/json\n\n" + body)},
      {"100 Continue before the 200", "http",
       answeringProxy("HTTP/1.1 100 Continue\r\n\r\n" + echo200)},
      {"100 Continue and 103 Early Hints before the 200, one byte at a time", "http",
       inPieces(answeringProxy("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                               "Link: </style.css>; rel=preload\r\n\r\n" +
                               echo200))},
      {"a head of exactly the size the probe keeps", "http",
       answeringProxy(echoWithHeadOf(wire::kMaxHead))},
      // Proxies that close with a reset: the answer had arrived before it.
      {"the answer, then a reset", "http",
       [echo200](PeerConnection& c) {
         std::string head;
         if (c.readUntil("\r\n\r\n", head) && c.write(echo200)) c.resetOnClose();
       }},
      // The reply is taken whole, whatever its length, and no more.
      {"SOCKS5 reply with an IPv6 bound address", "socks5",
       socks5Bound(bytes({0x04}) + std::string(15, '\0') + bytes({0x01, 0x04, 0x38}))},
      {"SOCKS5 reply with a bound name", "socks5",
       socks5Bound(bytes({0x03, 10}) + "proxy.test" + bytes({0x04, 0x38}))},
      {"SOCKS5 reply with an empty bound name", "socks5",
       socks5Bound(bytes({0x03, 0x00, 0x04, 0x38}))},
      {"SOCKS4 reply with a bound address and port", "socks4",
       scriptedPeer(
           {{9, bytes({0x00, 0x5a, 0x04, 0x38, 0x0a, 0x00, 0x00, 0x07})}, {kRequestHead, echo200}},
           false)},
  };
  for (Case& c : cases) {
    Peer proxy(std::move(c.handler));
    const std::int64_t speed = checkProxy(local(proxy.portText(), c.label), kTimeout);
    EXPECT_GE(speed, 1) << c.name;
    EXPECT_LT(speed, kTimeout.count()) << c.name;
    EXPECT_EQ(proxy.connections(), 1u) << c.name;
  }
}

// --- Answers that must not count ---------------------------------------------

TEST_F(ProbePeers, BadAnswersGiveZero) {
  const std::string echo200 = httpResponse(200, "OK", echoBody("127.0.0.1"));
  struct Case {
    const char* name;
    const char* label;
    Peer::Handler handler;
  };
  Case cases[] = {
      {"socks5 method FF", "socks5", socks5Proxy(0xFF)},
      {"socks5 connection refused", "socks5", socks5Proxy(0x00, 0x05)},
      {"204", "http", answeringProxy(httpResponse(204, "No Content", ""))},
      {"403", "http", answeringProxy(httpResponse(403, "Forbidden", "denied\n"))},
      {"407", "http",
       answeringProxy(httpResponse(407, "Proxy Authentication Required", "",
                                   "Proxy-Authenticate: Basic realm=\"x\"\r\n"))},
      {"200 with a web page", "http",
       answeringProxy(httpResponse(200, "OK", "<html><body>It works!</body></html>\n",
                                   "Content-Type: text/html\r\n"))},
      {"200 with an empty body", "http", answeringProxy(httpResponse(200, "OK", ""))},
      {"200 with the answer padded past 4 KiB", "http",
       answeringProxy(httpResponse(200, "OK", echoBody("127.0.0.1") + std::string(5000, ' ')))},
      {"not HTTP at all", "http", answeringProxy("hello there\r\n\r\n")},
      {"302 without Location", "http", answeringProxy(httpResponse(302, "Found", ""))},
      {"a head one byte longer than the probe keeps", "http",
       answeringProxy(echoWithHeadOf(wire::kMaxHead + 1))},
  };
  for (Case& c : cases) {
    Peer proxy(std::move(c.handler));
    EXPECT_EQ(checkProxy(local(proxy.portText(), c.label), kTimeout), 0) << c.name;
    EXPECT_EQ(proxy.connections(), 1u) << c.name;
  }
  // Method FF: the probe gives up before sending a CONNECT request.
  Peer refusing(socks5Proxy(0xFF));
  checkProxy(local(refusing.portText(), "socks5"), kTimeout);
  ASSERT_EQ(refusing.received().size(), 1u);
  EXPECT_EQ(refusing.received()[0], bytes({0x05, 0x01, 0x00}));
}

// The end of the connection in the middle of an answer fails the probe as
// soon as it arrives, without waiting for the time-out.
TEST_F(ProbePeers, AnswersCutShortFailAtTheClose) {
  const std::string echo200 = httpResponse(200, "OK", echoBody("127.0.0.1"));
  const std::string chunked = chunkedEcho();
  const std::string socks5Choice = bytes({0x05, 0x00});
  struct Case {
    const char* name;
    const char* label;
    Peer::Handler handler;
  };
  Case cases[] = {
      {"closed right after the head, a body promised", "http",
       answeringProxy("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")},
      {"closed in the middle of the body", "http",
       answeringProxy(echo200.substr(0, echo200.size() - 5))},
      {"closed in the middle of the head", "http", answeringProxy(echo200.substr(0, 20))},
      {"closed before the last chunk", "http",
       answeringProxy(chunked.substr(0, chunked.rfind("0\r\n")))},
      {"SOCKS5 method choice cut short", "socks5", scriptedPeer({{3, bytes({0x05})}}, false)},
      {"SOCKS5 reply cut short in its address", "socks5",
       scriptedPeer({{3, socks5Choice}, {18, bytes({0x05, 0x00, 0x00, 0x01, 0x7f, 0x00})}}, false)},
      {"SOCKS5 reply cut short in its port", "socks5",
       scriptedPeer(
           {{3, socks5Choice}, {18, bytes({0x05, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x00})}},
           false)},
      {"SOCKS5 reply with a name cut short", "socks5",
       scriptedPeer({{3, socks5Choice}, {18, bytes({0x05, 0x00, 0x00, 0x03, 0x07}) + "httpb"}},
                    false)},
      {"SOCKS4 reply cut short", "socks4",
       scriptedPeer({{9, bytes({0x00, 0x5a, 0x00, 0x50})}}, false)},
      {"SOCKS4 reply one byte short", "socks4",
       scriptedPeer({{9, bytes({0x00, 0x5a, 0x00, 0x50, 0x7f, 0x00, 0x00})}}, false)},
  };
  for (Case& c : cases) {
    Peer proxy(std::move(c.handler));
    const auto start = Clock::now();
    EXPECT_EQ(checkProxy(local(proxy.portText(), c.label), kTimeout), 0) << c.name;
    EXPECT_LT(Clock::now() - start, kLateness) << c.name << ": the close ends the probe";
    EXPECT_EQ(proxy.connections(), 1u) << c.name;
  }
}

TEST_F(ProbePeers, TenRequestsAtMost) {
  struct Case {
    int hops;
    bool works;
    std::size_t requests;
  };
  const Case cases[] = {{1, true, 2}, {9, true, 10}, {10, false, 10}};
  for (const Case& c : cases) {
    Peer proxy(redirectingProxy(c.hops));
    const std::int64_t speed = checkProxy(local(proxy.portText(), "http"), kTimeout);
    EXPECT_EQ(speed >= 1, c.works) << c.hops << " redirects: " << speed;
    EXPECT_EQ(proxy.connections(), c.requests) << c.hops << " redirects";
  }
}

// A redirect opens a new connection, but not a new time-out: the whole chain
// has the probe's. Four answers, each half a second after its request: each
// would be in time under a time-out per request, the chain is not, and it
// ends at the time-out; under an ample time-out the same chain works.
TEST_F(ProbePeers, RedirectsShareTheTimeOutOfTheProbe) {
  constexpr auto kDelay = 500ms;
  constexpr auto kShort = 1200ms;
  struct Case {
    std::chrono::milliseconds timeout;
    bool works;
  };
  for (const Case c : {Case{kShort, false}, Case{kTimeout, true}}) {
    Peer proxy(redirectChain({"/hop/1", "/hop/2", "/hop/3"}, kDelay));
    const auto start = Clock::now();
    const std::int64_t speed = checkProxy(local(proxy.portText(), "http"), c.timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(speed >= 1, c.works) << c.timeout.count() << " ms: " << speed;
    if (!c.works) {
      EXPECT_GE(took, c.timeout - 50ms);
      EXPECT_LT(took, c.timeout + kLateness);
      EXPECT_LT(proxy.connections(), 4u);
    }
  }
}

// Each Location is resolved against the URL it answered, as a browser
// resolves a reference, and followed through the same proxy: in absolute
// form to an HTTP proxy, in origin form through a tunnel whose CONNECT
// names the new host and port (for SOCKS4 its address, which the program
// looks up unless it is a literal or the echo host), with the right Host
// header either way.
TEST_F(ProbePeers, RedirectsGoWhereTheLocationSaysThroughTheSameProxy) {
  struct Hop {
    std::string location;  // what the answer before said
    std::string host;      // where this request must go
    std::uint16_t port;
    std::string origin;
  };
  struct Chain {
    const char* name;
    std::vector<Hop> hops;
    bool socks4Works = true;
  };
  const Chain chains[] = {
      {"relative references",
       {
           {"/hop/2", "httpbin.org", 80, "/hop/2"},
           {"hop/3", "httpbin.org", 80, "/hop/hop/3"},
           {"../x?y=1", "httpbin.org", 80, "/hop/x?y=1"},
           {"?z=2#part", "httpbin.org", 80, "/hop/x?z=2"},
           {"/with space", "httpbin.org", 80, "/with%20space"},
       }},
      {"other hosts and ports",
       {
           {"http://lists.test:8081/list?page=1", "lists.test", 8081, "/list?page=1"},
           {"next", "lists.test", 8081, "/next"},
           {"http://127.0.0.2:8082/z", "127.0.0.2", 8082, "/z"},
           {"//httpbin.org/ip", "httpbin.org", 80, "/ip"},
       }},
      // SOCKS4 has no way to name an IPv6 address.
      {"an IPv6 literal", {{"http://[::1]:8083/v6", "[::1]", 8083, "/v6"}}, false},
  };
  // The echo host's address as given to the loop, unlike the sandbox's, so
  // a request that carries it was not looked up again; lists.test is
  // 127.0.0.1 in the sandbox's hosts file.
  const std::string echoAddress = "10.1.2.3";
  auto socks4Address = [&](const std::string& host) {
    if (isIPv4(host)) return host;
    return host == kEchoHost ? echoAddress : std::string("127.0.0.1");
  };
  struct Kind {
    const char* name;
    ProxyProtocol kind;
  };
  const Kind kinds[] = {{"HTTP", ProxyProtocol::kHttp},
                        {"SOCKS5", ProxyProtocol::kSocks5},
                        {"SOCKS4", ProxyProtocol::kSocks4}};
  for (const Chain& chain : chains) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(chain.name) + " through " + kind.name);
      std::vector<std::string> locations;
      for (const Hop& hop : chain.hops) locations.push_back(hop.location);
      const Peer::Handler serve = redirectChain(locations);
      Peer proxy(kind.kind == ProxyProtocol::kHttp     ? serve
                 : kind.kind == ProxyProtocol::kSocks5 ? socks5Proxy(0x00, 0x00, serve)
                                                       : socks4OnlyProxy(serve));
      probe::ProbeSettings settings = probeSettings(kTimeout, false);
      settings.socks4Address = echoAddress;
      const auto outcome = probeOnce(settings, kind.kind, proxy.port());
      ASSERT_TRUE(outcome.has_value());
      const bool works = kind.kind != ProxyProtocol::kSocks4 || chain.socks4Works;
      EXPECT_EQ(probeVerdict(*outcome) >= 1, works);

      const auto got = proxy.received();
      ASSERT_EQ(got.size(), works ? chain.hops.size() + 1 : chain.hops.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        const Hop to = k == 0 ? Hop{"", kEchoHost, 80, "/ip"} : chain.hops[k - 1];
        SCOPED_TRACE("request " + std::to_string(k + 1) + " to " + to.host + to.origin);
        const std::string hostPort =
            to.port == 80 ? to.host : to.host + ":" + std::to_string(to.port);
        std::string tunnel;
        if (kind.kind == ProxyProtocol::kSocks5) {
          tunnel = bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00}) + socks5Address(to.host) +
                   portBytes(to.port);
        } else if (kind.kind == ProxyProtocol::kSocks4) {
          tunnel = bytes({0x04, 0x01}) + portBytes(to.port) + addressBytes(socks4Address(to.host)) +
                   bytes({0x00});
        }
        ASSERT_GE(got[k].size(), tunnel.size());
        EXPECT_EQ(got[k].substr(0, tunnel.size()), tunnel);
        const std::string request = got[k].substr(tunnel.size());
        const std::string target =
            kind.kind == ProxyProtocol::kHttp ? "http://" + hostPort + to.origin : to.origin;
        EXPECT_EQ(requestLine(request), "GET " + target + " HTTP/1.1");
        EXPECT_EQ(headerValue(request, "Host"), hostPort);
      }
    }
  }
}

// SOCKS4 names its target by address, so the program looks up the host of a
// redirect itself, on the probe's own loop. A probe that times out while its
// look-up waits leaves the look-up behind: it holds up neither the look-ups
// of other loops nor the end of its own loop. (lookup_test.cpp has the rest.)
TEST_F(ProbePeers, Socks4RedirectLookUpsEndWithTheirProbes) {
  constexpr auto kShort = 2000ms;
  constexpr auto kSlow = 3000ms;  // each look-up of a slow name
  constexpr int kSlowProbes = 4;  // more than libuv resolves at once
  std::set<std::string> slowNames;
  for (int i = 1; i <= kSlowProbes; ++i) slowNames.insert("slow" + std::to_string(i) + ".test");
  SlowDns dns(slowNames, kSlow);
  auto redirectingTo = [](const std::string& host) {
    return socks4OnlyProxy(redirectChain({"http://" + host + "/ip"}));
  };
  std::vector<std::unique_ptr<Peer>> slowProxies;
  for (const std::string& name : slowNames) {
    slowProxies.push_back(std::make_unique<Peer>(redirectingTo(name)));
  }
  Peer fastProxy(redirectingTo("localhost"));  // in the sandbox's hosts file

  probe::ProbeSettings settings = probeSettings(kShort, true);
  auto loop = std::make_unique<probe::ProbeLoop>(settings);
  const auto start = Clock::now();
  std::vector<std::optional<Clock::duration>> slowEnded(slowProxies.size());
  std::size_t left = slowProxies.size();
  for (std::size_t k = 0; k < slowProxies.size(); ++k) {
    loop->start({ProxyProtocol::kSocks4, "127.0.0.1", slowProxies[k]->port()},
                [&, k](const probe::ProbeOutcome& o) {
                  EXPECT_EQ(probeVerdict(o), 0) << k;
                  slowEnded[k] = Clock::now() - start;
                  if (--left == 0) loop->stop();
                });
  }
  loop->run();
  for (std::size_t k = 0; k < slowEnded.size(); ++k) {
    ASSERT_TRUE(slowEnded[k].has_value()) << k;
    EXPECT_GE(*slowEnded[k], kShort - 50ms) << "slow probe " << k << " waited for its look-up";
    EXPECT_LT(*slowEnded[k], kShort + 1000ms) << "slow probe " << k;
  }
  EXPECT_FALSE(dns.asked().empty()) << "the slow names reached the test's DNS server";

  // Another loop, as on another slot's thread, while this one closes: its
  // look-up of a name in the hosts file waits only for the running ones.
  std::optional<probe::ProbeOutcome> fast;
  std::thread other([&] { fast = probeOnce(settings, ProxyProtocol::kSocks4, fastProxy.port()); });
  const auto closing = Clock::now();
  loop.reset();
  const auto closed = Clock::now() - closing;
  other.join();
  EXPECT_LT(closed, kSlow) << "the loop waited for more than one look-up's time";
  ASSERT_TRUE(fast.has_value());
  EXPECT_GE(probeVerdict(*fast), 1) << "the look-up waited behind those of probes already ended";
  EXPECT_EQ(fastProxy.connections(), 2u);
}

// Both ways the loop can learn of its sockets (its reports alone, or also
// looking at the sockets itself, as on Windows) give the same outcomes, with probes
// of every kind in flight at once on one loop, several rounds of each, so
// descriptors are reused while other probes still run. The Windows tests run
// the same table. The peers that answer are judged under a time-out none of
// them comes near; the whole table once more under a short one, where the
// silent peer's probes must end at it and no dead verdict turns working.
TEST_F(ProbePeers, BothWaysOfWatchingSocketsGiveTheSameOutcomes) {
  constexpr auto kShort = 800ms;
  constexpr std::size_t kRounds = 4;
  const VerdictPeers peers;
  const std::vector<VerdictCase> answering = answeringCases(peers.cases());
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "looking at the sockets too" : "the loop's reports alone");
    probe::ProbeSettings settings = probeSettings(kTimeout, true);
    settings.lookAtSockets = each;
    const std::vector<VerdictRun> runs = probeEveryCase(settings, answering, kRounds);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const VerdictCase& c = answering[k % answering.size()];
      ASSERT_TRUE(runs[k].outcome.has_value()) << c.name;
      EXPECT_EQ(probeVerdict(*runs[k].outcome) >= 1, c.works)
          << c.name << ", round " << k / answering.size();
    }

    settings.timeout = kShort;
    const auto& all = peers.cases();
    expectShortRuns(probeEveryCase(settings, all, kRounds), all, kShort);
  }
}

// Sockets of this machine in TIME_WAIT whose peer is 127.0.0.1:`port`.
int timeWaitToward(std::uint16_t port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  int count = 0;
  for (const TcpSocket& s : tcpSockets()) count += s.timeWait() && s.remote == wanted ? 1 : 0;
  return count;
}

// Where the probe closes first, after an answer on a kept connection or at
// the time-out, its side would otherwise hold the port in TIME_WAIT.
TEST_F(ProbePeers, FinishedProbesLeaveNoTimeWait) {
  Peer keepAlive(keepAliveProxy());
  Peer silent(silentPeer());
  EXPECT_GE(checkProxy(local(keepAlive.portText(), "http"), kTimeout), 1);
  EXPECT_EQ(checkProxy(local(silent.portText(), "socks5"), 600ms), 0);
  EXPECT_EQ(keepAlive.connections(), 1u);
  EXPECT_EQ(silent.connections(), 1u);
  EXPECT_EQ(timeWaitToward(keepAlive.port()), 0);
  EXPECT_EQ(timeWaitToward(silent.port()), 0);
}

TEST_F(ProbePeers, SilenceEndsAtTheTimeOut) {
  constexpr auto kShort = 600ms;
  // Head sent, body promised, then nothing: the body must also arrive
  // within the same time-out.
  auto stalledBody = [](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"origin\": ");
    c.waitForClose(kSilentHold);
  };
  struct Case {
    const char* name;
    const char* label;
    Peer::Handler handler;
  };
  Case cases[] = {
      {"silent HTTP proxy", "http", silentPeer()},
      {"silent SOCKS5 proxy", "socks5", silentPeer()},
      {"silent SOCKS4 proxy", "socks4", silentPeer()},
      {"body that never ends", "http", stalledBody},
      {"head sent, a body promised, then nothing", "http",
       scriptedPeer({{kRequestHead, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"}}, true)},
      {"SOCKS5 reply cut short, then nothing", "socks5",
       scriptedPeer({{3, bytes({0x05, 0x00})}, {18, bytes({0x05, 0x00, 0x00, 0x01})}}, true)},
      {"SOCKS4 reply cut short, then nothing", "socks4",
       scriptedPeer({{9, bytes({0x00, 0x5a, 0x00})}}, true)},
  };
  for (Case& c : cases) {
    Peer peer(std::move(c.handler));
    const auto start = Clock::now();
    EXPECT_EQ(checkProxy(local(peer.portText(), c.label), kShort), 0) << c.name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took, kShort - 50ms) << c.name;
    EXPECT_LT(took, kShort + kLateness) << c.name;
  }
}

// Many probes on one loop, those that answer at once ending before those
// started around them and handing their transfers to new silent probes:
// every silent one still ends at its own time-out. The time-out is long
// enough for the answering ones on a busy machine.
TEST_F(ProbePeers, EverySilentProbeOfALoopEndsAtItsTimeOut) {
  constexpr auto kShort = 3000ms;
  constexpr std::size_t kFirst = 40;
  Peer answering(echoingProxy());
  Peer silent(silentPeer());
  probe::ProbeLoop loop(probeSettings(kShort, false));
  struct Silent {
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    bool working = false;
  };
  std::deque<Silent> silents;  // stable addresses as it grows
  std::size_t left = 0;
  std::size_t echoWorking = 0;
  auto startSilent = [&] {
    Silent& s = silents.emplace_back();
    s.started = Clock::now();
    ++left;
    loop.start({ProxyProtocol::kHttp, "127.0.0.1", silent.port()},
               [&, &s = s](const probe::ProbeOutcome& o) {
                 s.ended = Clock::now();
                 s.working = probeVerdict(o) >= 1;
                 if (--left == 0) loop.stop();
               });
  };
  for (std::size_t i = 0; i < kFirst; ++i) {
    if (i % 2 == 1) {
      startSilent();
      continue;
    }
    ++left;
    loop.start({ProxyProtocol::kHttp, "127.0.0.1", answering.port()},
               [&](const probe::ProbeOutcome& o) {
                 if (probeVerdict(o) >= 1) ++echoWorking;
                 // Started from the loop, on the transfer just handed back.
                 startSilent();
                 if (--left == 0) loop.stop();
               });
  }
  loop.run();
  EXPECT_EQ(echoWorking, kFirst / 2);
  ASSERT_EQ(silents.size(), kFirst);
  for (std::size_t i = 0; i < silents.size(); ++i) {
    const Silent& s = silents[i];
    ASSERT_TRUE(s.ended.has_value()) << i;
    EXPECT_FALSE(s.working) << i;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*s.ended - s.started);
    EXPECT_GE(took, kShort - 50ms) << "silent probe " << i;
    EXPECT_LT(took, kShort + kLateness) << "silent probe " << i;
  }
}

TEST_F(ProbePeers, ClosedPortGivesZeroAtOnce) {
  for (const char* label : {"http", "socks4", "socks5"}) {
    const auto start = Clock::now();
    EXPECT_EQ(checkProxy(local(std::to_string(closedPort()), label), kTimeout), 0) << label;
    EXPECT_LT(Clock::now() - start, kLateness) << label << ": the refusal ends the probe";
  }
}

// Functions posted from another thread run soon, whether the loop waits
// long (nothing in flight), wakes every few milliseconds for deadlines, or
// turns without waiting (refused probes back to back). Soon is within a few
// milliseconds on a quiet machine; the bound leaves a busy one room, far
// below a wait for the next deadline, which is the time-out away.
TEST_F(ProbePeers, PostsRunSoonHoweverTheLoopWaits) {
  Peer silent(silentPeer());
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::uint16_t port;  // of the probes kept in flight; 0 for none
  };
  const Case cases[] = {
      {"no probe in flight", kTimeout, 0},
      {"silent probes ending every 3 ms", 3ms, silent.port()},
      {"refused probes back to back", kTimeout, closedPort()},
  };
  for (const Case& c : cases) {
    probe::ProbeLoop loop(probeSettings(c.timeout, false));
    constexpr int kPosts = 300;
    int ran = 0;  // these three only on the loop
    Clock::duration longest{};
    bool stopping = false;
    std::function<void()> startNext = [&] {
      if (stopping) return;
      loop.start({ProxyProtocol::kHttp, "127.0.0.1", c.port},
                 [&](const probe::ProbeOutcome&) { startNext(); });
    };
    if (c.port != 0) startNext();
    std::thread poster([&] {
      for (int i = 0; i < kPosts; ++i) {
        loop.post([&, posted = Clock::now()] {
          longest = std::max(longest, Clock::now() - posted);
          ++ran;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 100));
      }
      loop.post([&] {
        stopping = true;
        loop.stop();
      });
    });
    loop.run();
    poster.join();
    EXPECT_EQ(ran, kPosts) << c.name;
    EXPECT_LT(longest, kLateness) << c.name;
  }
}

TEST_F(ProbePeers, InvalidAddressMakesNoConnection) {
  Peer peer(echoingProxy());
  const std::string port = peer.portText();
  // Each would reach the peer if it were cut down to a byte or 16 bits.
  const ProxyInfo cases[] = {
      {"383.0.0.1", port, "", 0},
      {"127.0.0.257", port, "", 0},
      {"127.0.0.1", std::to_string(peer.port() + 65536), "", 0},
      {"127.0.0.1", "0", "", 0},
      {"127.0.0.1.1", port, "", 0},
      {"127.1", port, "", 0},
      {"127.0.0.1", port + "x", "", 0},
  };
  for (const char* label : {"http", "socks4", "socks5"}) {
    for (ProxyInfo p : cases) {
      p.Protocol = label;
      EXPECT_EQ(checkProxy(p, kTimeout), 0) << label << " " << p.IP << ":" << p.Port;
    }
  }
  EXPECT_EQ(peer.connections(), 0u);
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ProbePeers, EnvironmentProxySettingsAreIgnored) {
  Peer decoy(echoingProxy());
  const std::string decoyUrl = "http://127.0.0.1:" + decoy.portText();
  ScopedEnv e1("http_proxy", decoyUrl), e2("HTTP_PROXY", decoyUrl), e3("ALL_PROXY", decoyUrl),
      e4("all_proxy", decoyUrl), e5("no_proxy", "*"), e6("NO_PROXY", "*");
  Peer proxy(echoingProxy());
  Peer socks(socks5Proxy());
  EXPECT_GE(checkProxy(local(proxy.portText(), "http"), kTimeout), 1);
  EXPECT_GE(checkProxy(local(socks.portText(), "socks5"), kTimeout), 1);
  EXPECT_EQ(proxy.connections(), 1u);
  EXPECT_EQ(socks.connections(), 1u);
  EXPECT_EQ(decoy.connections(), 0u);
  EXPECT_EQ(echo.peer().connections(), 0u) << "no_proxy=* must not send the probe direct";
}

// --- A chain that leads to https ---------------------------------------------

// The echo URL answered on 127.0.0.1:80 by redirects whose last leads to
// the list server over TLS, with a certificate of a test authority, all
// through real proxy servers: the TLS part goes on in libcurl, with the
// authorities of the settings and what is left of the probe's time and
// requests.
class ProbeHandOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ListServer();
    ASSERT_EQ(server_->error(), "");
    server_->writeFile("echo.json", echoBody("127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static ListServer* server_;
};

ListServer* ProbeHandOver::server_ = nullptr;

// The chains that end by what their servers do run under an ample
// time-out; the one whose https answer comes far too late for the probe's
// short one ends at it.
TEST_F(ProbeHandOver, ChainsToHttpsCountWithinTheProbesLimits) {
  constexpr auto kShort = 2000ms;
  struct Server {
    const char* name;
    ProxyProtocol kind;
    ServerCommand command;
  };
  const Server servers[] = {
      {"tinyproxy (HTTP, CONNECT for https)", ProxyProtocol::kHttp, tinyproxy},
      {"microsocks (SOCKS5)", ProxyProtocol::kSocks5, microsocks},
      {"hpsockd (SOCKS4)", ProxyProtocol::kSocks4, hpsockd},
  };
  struct Case {
    const char* name;
    int plainHops;     // redirects over plain http before the one to https
    const char* path;  // of the https URL
    bool trusted;      // the settings name the authority that signed the certificate
    bool works;
    bool endsAtTimeOut;
  };
  const Case cases[] = {
      {"the first answer leads to https", 0, "/files/echo.json", true, true, false},
      {"an authority that did not sign the certificate", 0, "/files/echo.json", false, false,
       false},
      {"ten requests: eight plain redirects, then one to https", 8, "/files/echo.json", true, true,
       false},
      {"eleven requests: eight plain redirects, then two over https", 8, "/redirect/1/echo.json",
       true, false, false},
      {"ten requests: a redirect to https, eight more there", 0, "/redirect/8/echo.json", true,
       true, false},
      {"eleven requests: a redirect to https, nine more there", 0, "/redirect/9/echo.json", true,
       false, false},
      {"an https answer slower than the time left", 0, "/slow/30000/echo.json", true, false, true},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    TempDir serverDir;
    const std::uint16_t port = freePort();
    Daemon proxy(server.command(serverDir, port), port, serverDir.path() / "server.log");
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> locations;
      for (int k = 1; k <= c.plainHops; ++k) locations.push_back("/hop/" + std::to_string(k));
      locations.push_back("https://lists.test:" + std::to_string(server_->trustedPort()) + c.path);
      Peer origin(redirectChain(locations), 80);
      const std::chrono::milliseconds timeout = c.endsAtTimeOut ? kShort : kTimeout;
      probe::ProbeSettings settings = probeSettings(timeout, server.kind == ProxyProtocol::kSocks4);
      settings.caFile = (c.trusted ? server_->caFile() : server_->otherCertificate()).string();

      const auto start = Clock::now();
      const auto outcome = probeOnce(settings, server.kind, port);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ASSERT_TRUE(outcome.has_value());
      const std::int64_t speed = probeVerdict(*outcome);
      EXPECT_EQ(speed >= 1, c.works)
          << "status " << outcome->status << ", body \"" << outcome->body << "\"\n"
          << proxy.output();
      EXPECT_LT(speed, timeout.count());
      EXPECT_EQ(origin.connections(), static_cast<std::size_t>(c.plainHops) + 1)
          << "the plain part of the chain went through the proxy";
      if (c.endsAtTimeOut) {
        EXPECT_GE(took, kShort - 50ms);
        EXPECT_LT(took, kShort + kLateness);
      } else {
        EXPECT_LT(took, timeout) << "decided before the time-out";
      }
    }
  }
}

}  // namespace
}  // namespace zulproxy
