// The probe against real proxy servers and against purpose-built peers, all
// on loopback inside the sandbox, where httpbin.org is our echo server on
// 127.0.0.1:80: the program's own echo URL is what gets fetched.

#include "check/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flag.hpp"
#include "held_loop.hpp"
#include "net/daemon.hpp"
#include "net/fakes.hpp"
#include "net/peers.hpp"
#include "net/verdict_table.hpp"
#include "platform/fd_limit.hpp"
#include "temp_dir.hpp"

namespace zulproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTimeout = 3000;

ProxyInfo local(const std::string& port, const char* label) {
  return ProxyInfo{"127.0.0.1", port, label, 0};
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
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

using ProbeRealServers = ProbeTest;

TEST_F(ProbeRealServers, EachWorksWithASaneLatency) {
  struct Case {
    const char* name;
    const char* label;
    std::function<std::vector<std::string>(const TempDir&, std::uint16_t)> command;
  };
  const Case cases[] = {
      {"tinyproxy (HTTP)", "http",
       [](const TempDir& d, std::uint16_t port) {
         const auto conf = writeFile(d, "tinyproxy.conf",
                                     "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\n"
                                         "Allow 127.0.0.1\nLogLevel Info\n");
         return std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()};
       }},
      {"microsocks (SOCKS5)", "socks5",
       [](const TempDir&, std::uint16_t port) {
         return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
       }},
  };
  const std::string danteConf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = PORT\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
  auto dante = [&](const TempDir& d, std::uint16_t port) {
    std::string conf = danteConf;
    conf.replace(conf.find("PORT"), 4, std::to_string(port));
    const auto path = writeFile(d, "danted.conf", conf);
    return std::vector<std::string>{"danted", "-f", path.string(), "-N", "1"};
  };
  const Case danteCases[] = {{"dante (SOCKS4)", "socks4", dante},
                             {"dante (SOCKS5)", "socks5", dante}};

  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(danteCases), std::end(danteCases));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempDir serverDir;
    const std::uint16_t port = freePort();
    Daemon server(c.command(serverDir, port), port, serverDir.path() / "server.log");
    ASSERT_TRUE(server.ready()) << server.output();
    const std::size_t echoedBefore = echo.peer().connections();

    const std::int64_t speed = checkProxy(local(std::to_string(port), c.label), kTimeout);
    EXPECT_GE(speed, 1) << server.output();
    EXPECT_LT(speed, kTimeout);
    EXPECT_EQ(echo.peer().connections(), echoedBefore + 1) << "the request reached the echo host";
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
  net::ProbeSettings settings = probeSettings(kTimeout, false);
  settings.socks4Address = "10.1.2.3";
  net::ProbeLoop loop(settings);
  std::optional<net::ProbeOutcome> outcome;
  loop.start({net::ProxyKind::kSocks4, "127.0.0.1", proxy.port()}, [&](const net::ProbeOutcome& o) {
    outcome = o;
    loop.stop();
  });
  loop.run();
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
  constexpr std::int64_t kShort = 600;
  std::mutex mutex;
  std::condition_variable changed;
  bool laterAsked = false;   // the held-up probe's request has arrived
  bool holdingLoop = false;  // the loop is held up: the held-up probe may answer
  auto waitFor = [&](bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  };
  // Answers only while the loop is held up, so its answer waits in the socket.
  Peer later([&](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    raise(laterAsked);
    if (!waitFor(holdingLoop)) return;
    c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
  });
  // Answers once the other probe's request is in, so its outcome comes first.
  Peer first([&](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    if (!waitFor(laterAsked)) return;
    c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
  });

  net::ProbeLoop loop(probeSettings(kShort, false));
  std::optional<net::ProbeOutcome> firstOutcome, laterOutcome;
  auto stopWhenBoth = [&] {
    if (firstOutcome && laterOutcome) loop.stop();
  };
  loop.start({net::ProxyKind::kHttp, "127.0.0.1", later.port()}, [&](const net::ProbeOutcome& o) {
    laterOutcome = o;
    stopWhenBoth();
  });
  loop.start({net::ProxyKind::kHttp, "127.0.0.1", first.port()}, [&](const net::ProbeOutcome& o) {
    firstOutcome = o;
    raise(holdingLoop);
    // Past the other probe's deadline, as a loop busy with thousands
    // of probes can be.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShort + 500));
    stopWhenBoth();
  });
  loop.run();
  ASSERT_TRUE(firstOutcome && laterOutcome);
  EXPECT_GE(probeVerdict(*firstOutcome), 1);
  EXPECT_TRUE(laterOutcome->completed) << "the answer was in the socket before the deadline";
  EXPECT_GE(probeVerdict(*laterOutcome), 1);
}

// An HTTP proxy on loopback, one thread for all its connections: takes
// `count` requests, raises `asked`, and once `answer` is raised answers all
// of them at once, the last accepted first, then raises `answered`.
class BatchProxy {
 public:
  explicit BatchProxy(std::size_t count) : count_(count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener_, SOMAXCONN) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BatchProxy() {
    answer.raise();
    ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
    thread_.join();
    ::close(listener_);
    for (int fd : clients_) ::close(fd);
  }
  BatchProxy(const BatchProxy&) = delete;
  BatchProxy& operator=(const BatchProxy&) = delete;

  std::uint16_t port() const { return port_; }

  Flag asked, answer, answered;

 private:
  void serve() {
    while (clients_.size() < count_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) != 1) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      clients_.push_back(fd);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 10000) != 1) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
      }
    }
    asked.raise();
    if (!answer.wait(30s)) return;
    const std::string reply = httpResponse(200, "OK", echoBody("127.0.0.1"));
    // Latest first: the sockets the loop hears of first are then those whose
    // deadlines come last.
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      const int fd = *it;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      ::shutdown(fd, SHUT_WR);
    }
    answered.raise();
  }

  std::size_t count_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
  std::thread thread_;
};

// More answers arrive while the loop is held up past every deadline than the
// loop takes from the system in one go. Each of them reached its socket in
// time, so each counts, in both ways of watching sockets.
TEST_F(ProbePeers, AnswersInTheSocketsAtTheDeadlineCountHoweverManyAreReady) {
  constexpr std::size_t kProbes = 1500;
  constexpr std::int64_t kShort = 2000;
  ASSERT_GE(platform::raiseOpenFileLimit(), static_cast<std::int64_t>(2 * kProbes + 256))
      << "both ends of every connection are in this process";
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "a handle per socket" : "the ready set");
    BatchProxy proxy(kProbes);
    ASSERT_NE(proxy.port(), 0);
    net::ProbeSettings settings = probeSettings(kShort, false);
    settings.lookAtDeadline = each;
    net::ProbeLoop loop(settings);
    const HeldRun run =
        runHeldPastDeadlines(loop, proxy, kProbes, std::chrono::milliseconds(kShort));
    ASSERT_TRUE(run.held);
    std::size_t answered = 0;
    for (const auto& o : run.outcomes) {
      if (o && probeVerdict(*o) >= 1) ++answered;
    }
    EXPECT_EQ(answered, kProbes);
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

// Both ways the loop can watch its sockets (the system's ready set, or a
// libuv handle per socket as on Windows) give the same outcomes, with probes
// of every kind in flight at once on one loop, several rounds of each, so
// descriptors are reused while other probes still run. The Windows tests run
// the same table.
TEST_F(ProbePeers, BothWaysOfWatchingSocketsGiveTheSameOutcomes) {
  constexpr std::int64_t kShort = 800;
  constexpr std::size_t kRounds = 4;
  const VerdictPeers peers;
  const auto& cases = peers.cases();
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "a handle per socket" : "the ready set");
    net::ProbeSettings settings = probeSettings(kShort, true);
    settings.lookAtDeadline = each;
    const std::vector<VerdictRun> runs = probeEveryCase(settings, cases, kRounds);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const VerdictCase& c = cases[k % cases.size()];
      ASSERT_TRUE(runs[k].outcome.has_value()) << c.name;
      EXPECT_EQ(probeVerdict(*runs[k].outcome) >= 1, c.works)
          << c.name << ", round " << k / cases.size();
    }
  }
}

// Sockets of this machine in TIME_WAIT whose peer is 127.0.0.1:`port`.
int timeWaitToward(std::uint16_t port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int count = 0;
  for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (fields >> slot >> local >> remote >> state && remote == wanted && state == "06") ++count;
  }
  return count;
}

// Where the probe closes first, after an answer on a kept connection or at
// the time-out, its side would otherwise hold the port in TIME_WAIT.
TEST_F(ProbePeers, FinishedProbesLeaveNoTimeWait) {
  Peer keepAlive(keepAliveProxy());
  Peer silent(silentPeer());
  EXPECT_GE(checkProxy(local(keepAlive.portText(), "http"), kTimeout), 1);
  EXPECT_EQ(checkProxy(local(silent.portText(), "socks5"), 600), 0);
  EXPECT_EQ(keepAlive.connections(), 1u);
  EXPECT_EQ(silent.connections(), 1u);
  EXPECT_EQ(timeWaitToward(keepAlive.port()), 0);
  EXPECT_EQ(timeWaitToward(silent.port()), 0);
}

TEST_F(ProbePeers, SilenceEndsAtTheTimeOut) {
  constexpr std::int64_t kShort = 600;
  // Head sent, body promised, then nothing: the body must also arrive
  // within the same time-out.
  auto stalledBody = [](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"origin\": ");
    c.waitForClose(10s);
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
  };
  for (Case& c : cases) {
    Peer peer(std::move(c.handler));
    const auto start = Clock::now();
    EXPECT_EQ(checkProxy(local(peer.portText(), c.label), kShort), 0) << c.name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), kShort - 50) << c.name;
    EXPECT_LT(took.count(), kShort + 1000) << c.name;
  }
}

// Many probes on one loop, those that answer at once ending before those
// started around them and handing their transfers to new silent probes:
// every silent one still ends at its own time-out.
TEST_F(ProbePeers, EverySilentProbeOfALoopEndsAtItsTimeOut) {
  constexpr std::int64_t kShort = 600;
  constexpr std::size_t kFirst = 40;
  Peer answering(echoingProxy());
  Peer silent(silentPeer());
  net::ProbeLoop loop(probeSettings(kShort, false));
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
    loop.start({net::ProxyKind::kHttp, "127.0.0.1", silent.port()},
               [&, &s = s](const net::ProbeOutcome& o) {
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
    loop.start({net::ProxyKind::kHttp, "127.0.0.1", answering.port()},
               [&](const net::ProbeOutcome& o) {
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
    EXPECT_GE(took.count(), kShort - 50) << "silent probe " << i;
    EXPECT_LT(took.count(), kShort + 1000) << "silent probe " << i;
  }
}

TEST_F(ProbePeers, ClosedPortGivesZeroAtOnce) {
  for (const char* label : {"http", "socks4", "socks5"}) {
    const auto start = Clock::now();
    EXPECT_EQ(checkProxy(local(std::to_string(closedPort()), label), kTimeout), 0) << label;
    EXPECT_LT(Clock::now() - start, 1s) << label;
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

}  // namespace
}  // namespace zulproxy
