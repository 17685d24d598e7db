// The probe loop on Windows: against the fake proxies of the Linux tests,
// each giving the verdict it gives there, and against a proxy of this
// test's own (a Winsock server on a thread): answers that reach their
// sockets before the deadline count, however many the loop is told about in
// one turn. Each probe is judged as the program judges it, by its verdict.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "check/verdict.hpp"
#include "echo_body.hpp"
#include "flag.hpp"
#include "held_loop.hpp"
#include "net/verdict_table.hpp"
#include "probe/loop.hpp"
#include "test_time.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;
using testing::Flag;

// The settings of the program's loops, with the echo host's address given
// rather than looked up: nothing maps its name to loopback here.
probe::ProbeSettings settingsOf(std::chrono::milliseconds timeout) {
  probe::ProbeSettings settings;
  settings.url = kEchoUrl;
  settings.timeout = timeout;
  settings.socks4Address = "127.0.0.1";
  return settings;
}

// Every fake proxy of the Linux tests' table, several rounds of each at
// once on one loop, with and without the loop's own looks at its sockets
// (on by default here). Those that answer are judged under a time-out none
// of them comes near, even under wine on a busy machine (alone, the slowest
// answers, one byte at a time, took 0.7 s there); then the whole table under
// a short one, where the silent proxy's probes must end at it and no dead
// verdict turns working.
TEST(ProbeLoopWin32, EachFakeProxyGivesTheVerdictItGivesOnLinux) {
  constexpr auto kShort = 3000ms;
  constexpr std::size_t kRounds = 4;
  const testing::VerdictPeers peers;
  const std::vector<testing::VerdictCase> answering = testing::answeringCases(peers.cases());
  const std::vector<testing::VerdictCase>& all = peers.cases();
  for (const bool look : {true, false}) {
    SCOPED_TRACE(look ? "looking at the sockets too" : "the loop's reports alone");
    probe::ProbeSettings settings = settingsOf(testing::kAmpleTimeout);
    settings.lookAtSockets = look;
    const std::vector<testing::VerdictRun> runs =
        testing::probeEveryCase(settings, answering, kRounds);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const testing::VerdictCase& c = answering[k % answering.size()];
      SCOPED_TRACE(c.name + ", round " + std::to_string(k / answering.size()));
      ASSERT_TRUE(runs[k].outcome.has_value());
      const probe::ProbeOutcome& o = *runs[k].outcome;
      EXPECT_EQ(probeVerdict(o) >= 1, c.works) << "completed " << o.completed << ", status "
                                               << o.status << ", body \"" << o.body << "\"";
    }

    settings.timeout = kShort;
    testing::expectShortRuns(testing::probeEveryCase(settings, all, kRounds), all, kShort);
  }
}

// An HTTP proxy on loopback that takes `count` requests, tells `asked`, and
// answers them all at once when `answer` is raised, then tells `answered`.
class BatchProxy {
 public:
  explicit BatchProxy(std::size_t count) : count_(count) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener_, SOMAXCONN) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BatchProxy() {
    answer.raise();
    ::closesocket(listener_);  // ends a waiting accept
    thread_.join();
    for (SOCKET s : clients_) ::closesocket(s);
    ::WSACleanup();
  }
  BatchProxy(const BatchProxy&) = delete;
  BatchProxy& operator=(const BatchProxy&) = delete;

  std::uint16_t port() const { return port_; }

  Flag asked, answer, answered;

 private:
  void serve() {
    while (clients_.size() < count_) {
      const SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      DWORD limit = 10000;
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      clients_.push_back(s);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
      }
    }
    asked.raise();
    if (!answer.wait(30s)) return;
    const std::string body = testing::echoBody("127.0.0.1");
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (SOCKET s : clients_) {
      ::send(s, reply.data(), static_cast<int>(reply.size()), 0);
      ::shutdown(s, SD_SEND);
    }
    answered.raise();
  }

  std::size_t count_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::vector<SOCKET> clients_;
  std::thread thread_;
};

// Hundreds of answers arrive while the loop is held up past every deadline.
// Windows reports completed socket waits a bounded number at a time (libuv
// takes 128 per turn), so when the loop resumes most of them are still
// unreported as their deadlines are handled; each must count all the same.
TEST(ProbeLoopWin32, AnswersInTheSocketsAtTheDeadlineCountThoughNotYetReported) {
  constexpr std::size_t kProbes = 400;
  // Every request must be in before the first deadline, under wine on a busy
  // machine too; the loop is then held up past the last.
  constexpr auto kTimeout = 10000ms;
  BatchProxy proxy(kProbes);
  ASSERT_NE(proxy.port(), 0);
  probe::ProbeLoop loop(settingsOf(kTimeout));
  const testing::HeldRun run = testing::runHeldPastDeadlines(loop, proxy, kProbes, kTimeout);

  ASSERT_TRUE(run.held);
  std::size_t answered = 0;
  for (const auto& o : run.outcomes) {
    if (o && probeVerdict(*o) >= 1) ++answered;
  }
  EXPECT_EQ(answered, kProbes);
}

}  // namespace
}  // namespace zulproxy
