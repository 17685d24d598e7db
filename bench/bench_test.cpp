// The benchmark's own parts: the reference schedule, the corpus and the farm.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "gtest/gtest.h"
#include "proxy_farm.hpp"

namespace zulproxy::bench {
namespace {

// Checks the schedule arithmetic against hand-worked cases, the generated corpus against the mix
// it was asked for, and a live farm against real connections. The first two are plain calls on
// values. The farm test opens listeners, finds closed ports, builds a corpus from both, starts the
// farm process, probes one proxy of each kind in turn, then stops the farm and compares its
// counters with what the probes did. It needs free loopback ports and uses wall-clock limits, so a
// heavily loaded machine can affect it.
TEST(Schedule, FifoMakespanAndLooseBound) {
  struct Case {
    std::vector<std::int64_t> holds;
    std::int64_t slots;
    // Holds are taken in list order, each by the slot that frees first. For 1000, 1000, 500, 500
    // on 2 slots both slots are busy until 1000, then each takes a 500: 1500.
    std::int64_t fifo;
    // In these cases, the larger of the longest hold and the sum divided by the slots: 300, 200 on
    // 10 slots gives max(300, 50) = 300. It ignores order, so it can lie below the FIFO figure.
    double bound;
  };
  const Case cases[] = {
      {{}, 3, 0, 0},
      {{1000, 1000, 1000}, 1, 3000, 3000},
      {{1000, 1000, 1000}, 3, 1000, 1000},
      {{1000, 0, 0, 1000}, 2, 1000, 1000},
      {{1000, 1000, 500, 500}, 2, 1500, 1500},
      // The order costs time: the last long hold starts only when the first ends.
      {{0, 1000, 1000, 1000}, 2, 2000, 1500},
      {{300, 200}, 10, 300, 300},
      {{0, 0, 0}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "holds " << c.holds.size() << " slots " << c.slots);
    EXPECT_EQ(fifoMakespanMs(c.holds, c.slots), c.fifo);
    EXPECT_DOUBLE_EQ(looseBoundMs(c.holds, c.slots), c.bound);
    // Equal holds take the same time in every order.
    if (std::adjacent_find(c.holds.begin(), c.holds.end(), std::not_equal_to<>()) ==
        c.holds.end()) {
      // adjacent_find returns end when no neighbours differ, so this also runs for the empty list.
      // The shuffled mean must then equal the single FIFO result.
      EXPECT_DOUBLE_EQ(meanShuffledFifoMs(c.holds, c.slots, 3, 7), static_cast<double>(c.fifo));
    }
  }
}

TEST(Corpus, LayoutMatchesTheMix) {
  const std::vector<std::uint16_t> listen = {21000, 21001, 21002};
  const std::vector<std::uint16_t> closed = {23000, 23001};
  CorpusMix custom;
  custom.silent = 5;
  // Far more proxies than the two closed ports, so the addresses have to vary for the endpoints to
  // stay distinct.
  custom.refuse = 600;
  custom.delayed = 700;
  custom.answer = 1;
  const CorpusMix mixes[] = {CorpusMix::standard(20000), CorpusMix::standard(10), custom};
  for (const CorpusMix& mix : mixes) {
    SCOPED_TRACE(::testing::Message() << "total " << mix.total());
    const std::vector<FarmProxy> corpus = makeCorpus(mix, listen, closed, 42);
    // Stops the test here on a wrong size, since the later counts would only repeat that failure.
    ASSERT_EQ(static_cast<std::int64_t>(corpus.size()), mix.total());
    std::int64_t counts[kBehaviours] = {};
    std::set<std::string> endpoints;
    for (const FarmProxy& p : corpus) {
      ++counts[static_cast<int>(p.kind)];
      endpoints.insert(p.endpoint());
      // The address is in host byte order: the top byte is the first octet, the low byte the last,
      // which must be neither 0 nor 255.
      EXPECT_EQ(p.address >> 24, 127u);
      EXPECT_NE(p.address & 0xffu, 0u);
      EXPECT_NE(p.address & 0xffu, 255u);
      // A refusing proxy must sit on a port nobody listens on, every other kind on a listener's
      // port.
      const auto& ports = p.kind == Behaviour::kRefuse ? closed : listen;
      EXPECT_NE(std::find(ports.begin(), ports.end(), p.port), ports.end()) << p.endpoint();
      if (p.kind == Behaviour::kDelay) {
        EXPECT_GE(p.delayMs, mix.minDelayMs);
        EXPECT_LE(p.delayMs, mix.maxDelayMs);
      } else {
        EXPECT_EQ(p.delayMs, 0);
      }
    }
    // The set drops duplicates, so equal sizes prove that no endpoint occurs twice.
    EXPECT_EQ(static_cast<std::int64_t>(endpoints.size()), mix.total());
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kSilent)], mix.silent);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kRefuse)], mix.refuse);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kDelay)], mix.delayed);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kAnswer)], mix.answer);
  }
  // Without ports of either sort the corpus is empty, although the mix asks for 100 proxies.
  EXPECT_TRUE(makeCorpus(CorpusMix::standard(100), {}, closed, 1).empty());
  EXPECT_TRUE(makeCorpus(CorpusMix::standard(100), listen, {}, 1).empty());
}

// What a raw HTTP proxy request to a farm proxy brings back.
struct Observed {
  int connectErrno = 0;
  std::string reply;
  // Time from before the connect to the last bytes read; stays 0 when no reply came.
  std::chrono::milliseconds elapsed{0};
};

// Blocks until the proxy closes, a call fails or `wait` runs out, so a silent proxy costs the
// whole wait.
Observed probe(const FarmProxy& p, std::chrono::milliseconds wait) {
  Observed seen;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p.port);
  addr.sin_addr.s_addr = htonl(p.address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close(), which may overwrite errno.
    seen.connectErrno = errno;
    ::close(fd);
    return seen;
  }
  const std::string request =
      "GET http://httpbin.org/ip HTTP/1.1\r\nHost: httpbin.org\r\nAccept: */*\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error this check reports, instead of
  // a SIGPIPE that would end the test binary.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto deadline = start + wait;
  for (int i = 0; i < 100; ++i) {
    // The reply may come in pieces. The time left is recomputed from one fixed deadline, so each
    // piece does not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 is the proxy closing after its answer. Leaving here keeps the close out of `elapsed`.
    if (n <= 0) break;
    seen.reply.append(buf, static_cast<std::size_t>(n));
    seen.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  ::close(fd);
  return seen;
}

TEST(Farm, EachKindBehavesAsTold) {
  FarmListeners listeners = openListeners(2, 24000, 24999);
  // Searched in a range apart from the listeners', so the two sets of ports cannot overlap.
  const std::vector<std::uint16_t> closed = findClosedPorts(1, 26000, 26999);
  ASSERT_EQ(listeners.ports.size(), 2u);
  ASSERT_EQ(closed.size(), 1u);
  CorpusMix mix;
  mix.silent = 1;
  mix.refuse = 1;
  mix.delayed = 1;
  mix.answer = 1;
  // Equal limits pin the delay to 250 ms, which the lower time limit below relies on.
  mix.minDelayMs = 250;
  mix.maxDelayMs = 250;
  const std::vector<FarmProxy> corpus = makeCorpus(mix, listeners.ports, closed, 3);
  ASSERT_EQ(corpus.size(), 4u);
  std::optional<FarmProcess> farm = FarmProcess::start(corpus, listeners, std::chrono::seconds(30));
  ASSERT_TRUE(farm);

  const std::string body = "{\n  \"origin\": \"127.0.0.1\"\n}\n";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  struct Case {
    Behaviour kind;
    int connectErrno;
    std::string reply;
    // Both limits are checked only for kinds that reply.
    std::int64_t minMs;
    std::int64_t maxMs;
  };
  const Case cases[] = {
      {Behaviour::kSilent, 0, "", 0, 0},
      {Behaviour::kRefuse, ECONNREFUSED, "", 0, 0},
      {Behaviour::kDelay, 0, answer, 250, 450},
      {Behaviour::kAnswer, 0, answer, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(behaviourName(c.kind));
    const auto p = std::find_if(corpus.begin(), corpus.end(),
                                [&](const FarmProxy& f) { return f.kind == c.kind; });
    ASSERT_NE(p, corpus.end());
    // 600 ms lies beyond the largest limit, 450, so a somewhat late answer is still read and fails
    // on its time rather than as a missing reply.
    const Observed seen = probe(*p, std::chrono::milliseconds(600));
    EXPECT_EQ(seen.connectErrno, c.connectErrno);
    EXPECT_EQ(seen.reply, c.reply);
    if (!c.reply.empty()) {
      EXPECT_GE(seen.elapsed.count(), c.minMs);
      EXPECT_LE(seen.elapsed.count(), c.maxMs);
    }
  }

  const std::optional<FarmStats> stats = farm->stop();
  ASSERT_TRUE(stats);
  // The refusing proxy has no count to check here: its connection never reaches a listener.
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kSilent)], 1u);
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kDelay)], 1u);
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kAnswer)], 1u);
  // The delayed and the immediate proxy; the silent one accepts without answering.
  EXPECT_EQ(stats->answered, 2u);
  EXPECT_EQ(stats->errors, 0u);
  // Each probe has closed its socket by now, so the farm should hold no connection.
  EXPECT_EQ(stats->open, 0u);
}

}  // namespace
}  // namespace zulproxy::bench
