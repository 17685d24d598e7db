// Name look-ups against the tests' own DNS server in the sandbox (SlowDns on
// 127.0.0.1:53, which the sandbox's resolv.conf names): a slow name server
// holds up only the probes that wait on it, never another probe nor the end
// of a loop or of the stage, and a name that does not exist ends its probe
// at once. SOCKS4 is where the program looks names up: a SOCKS4 request
// carries an address, so a redirect's host is resolved on this side.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.hpp"
#include "check/check_pool.hpp"
#include "check/verdict.hpp"
#include "console/style.hpp"
#include "net/fakes.hpp"
#include "net/lookup_world.hpp"
#include "net/peers.hpp"
#include "net/slow_dns.hpp"
#include "probe/resolver.hpp"
#include "state/run_state.hpp"
#include "temp_dir.hpp"
#include "test_time.hpp"

namespace zulproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr auto kSlow = kSlowAnswer;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A SOCKS4 proxy like `redirectingTo` whose echo host redirects each time
// to the next of `names`.
Peer::Handler redirectingToEach(std::vector<std::string> names) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return socks4OnlyProxy([names = std::move(names), next](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    const std::size_t k = (*next)++ % names.size();
    c.write(httpResponse(302, "Found", "", "Location: http://" + names[k] + "/ip\r\n"));
  });
}

// Waits, within `limit`, until `done` holds.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- The resolver alone ------------------------------------------------------

TEST(LookUpResolver, AnswersFromTheHostsFileTheNameServerAndLiterals) {
  SlowDns dns({"slow.test"}, kSlow, {"fast.test"});
  struct Case {
    const char* host;
    const char* address;  // null: no address
    const char* reason;   // why not, in c-ares' words
  };
  const Case cases[] = {
      {"lists.test", "127.0.0.1", nullptr},  // the sandbox's hosts file
      {kEchoHost, "127.0.0.1", nullptr},
      {"fast.test", "127.0.0.1", nullptr},  // the name server, at once
      {"FAST.test", "127.0.0.1", nullptr},
      {"10.1.2.3", "10.1.2.3", nullptr},
      {"nosuch.test", nullptr, "Domain name not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto got = probe::resolveIPv4(c.host, 10s);
    if (c.address != nullptr) {
      ASSERT_TRUE(got.ok()) << got.reason();
      EXPECT_EQ(*got, c.address);
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.reason(), c.reason);
    }
  }
}

// A name server that does not answer in time: the look-up gives up at its
// limit, not when c-ares' own retries run out.
TEST(LookUpResolver, GivesUpAtItsLimit) {
  constexpr auto kLimit = 500ms;
  SlowDns dns({"slow.test"}, kSlow);
  const auto start = Clock::now();
  const auto got = probe::resolveIPv4("slow.test", kLimit);
  const auto took = since(start);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.reason(), "Timeout while contacting DNS servers");
  EXPECT_GE(took, kLimit - 50ms);
  EXPECT_LT(took, kLimit + 3000ms);
}

// --- Probes on one loop ------------------------------------------------------

// Slow look-ups first, more than any pool of resolver threads serves at
// once, then a fast one while they wait: the fast one's probe works, the
// slow ones end dead, still waiting when the fast one starts and within their
// time-out (at it, or when the resolver gives up first: c-ares 1.34, in
// Debian 13, gives up on a silent name server after about 10 s), and closing
// the loop waits for none.
TEST(LookUpProbes, AFastNameWorksWhileSlowOnesWait) {
  constexpr auto kTimeout = kLookUpTimeout;
  constexpr int kSlowNames = 6;
  const std::set<std::string> slow = testNames("slow", kSlowNames);
  SlowDns dns(slow, kSlow, {"fast.test"});
  std::vector<std::unique_ptr<Peer>> slowProxies;
  for (const std::string& name : slow)
    slowProxies.push_back(std::make_unique<Peer>(redirectingTo(name)));
  Peer fastProxy(redirectingTo("fast.test"));

  probe::ProbeSettings settings = probeSettings(kTimeout, false);
  settings.socks4Address = "127.0.0.1";
  auto loop = std::make_unique<probe::ProbeLoop>(settings);
  const auto start = Clock::now();
  std::vector<std::optional<std::chrono::milliseconds>> slowEnded(slowProxies.size());
  std::optional<std::chrono::milliseconds> fastTook;
  std::chrono::milliseconds fastStartedAt{0};
  std::int64_t fastVerdict = -1;
  std::size_t left = slowProxies.size() + 1;
  auto ended = [&] {
    if (--left == 0) loop->stop();
  };
  for (std::size_t k = 0; k < slowProxies.size(); ++k) {
    loop->start({ProxyProtocol::kSocks4, "127.0.0.1", slowProxies[k]->port()},
                [&, k](const probe::ProbeOutcome& o) {
                  EXPECT_EQ(probeVerdict(o), 0) << "slow probe " << k;
                  slowEnded[k] = since(start);
                  ended();
                });
  }
  // The fast probe starts once every slow name has been asked for.
  std::thread starter([&] {
    const bool asked = waitFor(
        [&] {
          const auto a = dns.asked();
          return std::all_of(slow.begin(), slow.end(),
                             [&](const std::string& n) { return a.contains(n); });
        },
        kTimeout);
    loop->post([&, asked] {
      EXPECT_TRUE(asked) << "the slow names reached the name server";
      const auto fastStart = Clock::now();
      fastStartedAt = since(start);
      loop->start({ProxyProtocol::kSocks4, "127.0.0.1", fastProxy.port()},
                  [&, fastStart](const probe::ProbeOutcome& o) {
                    fastVerdict = probeVerdict(o);
                    fastTook = since(fastStart);
                    ended();
                  });
    });
  });
  loop->run();
  starter.join();
  EXPECT_GE(fastVerdict, 1) << "the fast name's probe waited behind the slow look-ups";
  ASSERT_TRUE(fastTook.has_value());
  EXPECT_LT(*fastTook, kTimeout);
  EXPECT_EQ(fastProxy.connections(), 2u) << "the redirect, then the echo request";
  for (std::size_t k = 0; k < slowEnded.size(); ++k) {
    ASSERT_TRUE(slowEnded[k].has_value()) << k;
    EXPECT_GE(*slowEnded[k], fastStartedAt) << "slow probe " << k << " did not wait";
    EXPECT_LT(*slowEnded[k], kTimeout + kLateness) << "slow probe " << k;
  }
  const auto closing = Clock::now();
  loop.reset();
  static_assert(kTimeout + 2 * kLateness < kSlowAnswer);
  EXPECT_LT(since(closing), kLateness) << "closing the loop waited for the slow look-ups";
}

// A name that has no address ends its probe as soon as the answer says so,
// long before the time-out: with no such name, and with no name server to
// ask at all.
TEST(LookUpProbes, ANameWithoutAnAddressIsDeadAtOnce) {
  constexpr auto kTimeout = 10000ms;
  struct Case {
    const char* name;
    bool nameServer;  // the tests' own, answering "no such name"
  };
  const Case cases[] = {{"no such name", true}, {"no name server", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SlowDns> dns;
    if (c.nameServer) dns.emplace(std::set<std::string>{}, kSlow);
    Peer proxy(redirectingTo("nosuch.test"));
    probe::ProbeSettings settings = probeSettings(kTimeout, false);
    settings.socks4Address = "127.0.0.1";
    probe::ProbeLoop loop(settings);
    std::optional<std::int64_t> verdict;
    const auto start = Clock::now();
    loop.start({ProxyProtocol::kSocks4, "127.0.0.1", proxy.port()},
               [&](const probe::ProbeOutcome& o) {
                 verdict = probeVerdict(o);
                 loop.stop();
               });
    loop.run();
    const auto took = since(start);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, 0);
    EXPECT_LT(took, kTimeout / 2) << "the probe waited for its time-out";
    EXPECT_EQ(proxy.connections(), 1u);
    if (dns) {
      EXPECT_TRUE(dns->asked().contains("nosuch.test"));
    }
  }
}

// --- The checking stage ------------------------------------------------------

// Ten SOCKS4 proxies, checked at once: six lead to names the name server
// answers only after every time-out, two to names it answers at once, two
// straight to the echo host. Only the six are dead, and the stage ends one
// time-out after its probes started, plus room for a slow machine, not when
// the slow answers come.
TEST(LookUpStage, SlowNamesKillOnlyTheirOwnProxiesAndTheStageEndsOnTime) {
  checkTenProxiesWithSlowNames();
}

// Many slots whose probes all wait on slow names, twice over: the slots
// take new proxies while the abandoned look-ups are still asked, and the
// stage ends one time-out after its last probes started.
TEST(LookUpStage, ManyAbandonedLookUpsDoNotHoldTheStage) {
  // Long enough for most probes to reach their look-up on a busy machine
  // (at 1.5 s, under ASan beside three other suites, only 45 of 400 did);
  // the names are answered long after the stage could end by any bound.
  constexpr auto kTimeout = 5000ms;
  constexpr auto kSlowHere = 60000ms;
  constexpr int kSlots = 200;
  const std::set<std::string> slow = testNames("slow", 2 * kSlots);
  SlowDns dns(slow, kSlowHere);
  // One proxy, listed once for each name; each redirect names the next.
  Peer proxy(redirectingToEach({slow.begin(), slow.end()}));
  ProxyList list(slow.size(), {"127.0.0.1", proxy.portText(), "socks4", 0});
  TempDir dir;
  CapturedConsole cc(true);
  const auto before = totalDead.load();
  const auto start = Clock::now();
  const CheckedProxies found = checkProxiesIn(cc.con, dir.path(), list, kTimeout, kSlots);
  const auto took = since(start);
  EXPECT_TRUE(found.working.empty());
  EXPECT_EQ(totalDead.load() - before, static_cast<std::int64_t>(list.size()));
  static_assert(2 * kTimeout + kLateness < kSlowHere);
  EXPECT_LT(took, 2 * kTimeout + kLateness) << "the stage waited for the abandoned look-ups";
  EXPECT_GE(dns.asked().size(), slow.size() / 2) << "the look-ups reached the name server";
}

// The sandbox's hosts file without the echo host, mounted over /etc/hosts
// for the life of this object; the look-up then goes to the name server.
class HostsWithoutTheEchoHost {
 public:
  HostsWithoutTheEchoHost() {
    std::ofstream(dir_.path() / "hosts") << "127.0.0.1 localhost\n::1 localhost\n";
    mounted_ =
        ::mount((dir_.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  ~HostsWithoutTheEchoHost() {
    // The sandbox's own comes back; this namespace ends with the tests.
    if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// An echo host that cannot be resolved is said in one red line with the
// reason, once; the SOCKS4 proxies are dead, and the others are checked as
// ever.
TEST(LookUpStage, AnEchoHostThatCannotBeResolvedIsSaidInOneRedLine) {
  constexpr auto kTimeout = 3000ms;
  struct Case {
    const char* name;
    bool nameServer;
    const char* line;
  };
  const Case cases[] = {
      {"no such name", true, "  ✗ Could not resolve httpbin.org: Domain name not found\n"},
      {"no name server", false,
       "  ✗ Could not resolve httpbin.org: Could not contact DNS servers\n"},
  };
  HostsWithoutTheEchoHost hosts;
  ASSERT_TRUE(hosts.mounted());
  Peer socks4(socks4OnlyProxy());
  Peer http(echoingProxy());
  const ProxyList list = {{"127.0.0.1", socks4.portText(), "socks4", 0},
                          {"127.0.0.1", http.portText(), "http", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SlowDns> dns;
    if (c.nameServer) dns.emplace(std::set<std::string>{}, kSlow);
    TempDir dir;
    CapturedConsole cc(true);
    const std::size_t socks4Before = socks4.connections();
    const CheckedProxies found = checkProxiesIn(cc.con, dir.path(), list, kTimeout, 4);
    ASSERT_EQ(found.working.size(), 1u);
    EXPECT_EQ(found.working[0].Protocol, "http");
    EXPECT_EQ(socks4.connections(), socks4Before) << "a SOCKS4 probe went out without an address";
    const auto all = spans(cc.writer);
    std::vector<Span> said;
    std::copy_if(all.begin(), all.end(), std::back_inserter(said),
                 [](const Span& s) { return s.text.find("Could not") != std::string::npos; });
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].style, neonRed.start);
    EXPECT_EQ(said[0].text, c.line);
  }
}

}  // namespace
}  // namespace zulproxy
