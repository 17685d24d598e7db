// The probe loop on Windows: against the fake proxies of the Linux tests,
// each giving the verdict it gives there, and against the batch proxy of
// the Linux tests: answers that reach their sockets before the deadline
// count, however many the loop is told about in one turn. Each probe is
// judged as the program judges it, by its verdict.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "check/verdict.hpp"
#include "held_loop.hpp"
#include "net/batch_proxy.hpp"
#include "net/verdict_table.hpp"
#include "probe/loop.hpp"
#include "test_time.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;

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

// Hundreds of answers arrive while the loop is held up past every deadline.
// Windows reports completed socket waits a bounded number at a time (libuv
// takes 128 per turn), so when the loop resumes most of them are still
// unreported as their deadlines are handled; each must count all the same.
TEST(ProbeLoopWin32, AnswersInTheSocketsAtTheDeadlineCountThoughNotYetReported) {
  constexpr std::size_t kProbes = 400;
  // Every request must be in before the first deadline, under wine on a busy
  // machine too; the loop is then held up past the last. (400 requests took
  // more than 10 s under wine on two cores kept busy, and more than 30 s
  // with two loaded suites beside them.)
  constexpr auto kTimeout = 60000ms;
  testing::BatchProxy proxy(kProbes);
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
