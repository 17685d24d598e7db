/*
 * Runs one stage of proxy checks against ten loopback peers and compares each verdict, each peer's
 * connection count and the stage's duration with a table. Cases, peers and list share one index:
 * they are filled in the same order and read back by it.
 */
#include "net/lookup_world.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "capture_writer.hpp"
#include "check/check_pool.hpp"
#include "check/verdict.hpp"
#include "net/fakes.hpp"
#include "net/slow_dns.hpp"
#include "temp_dir.hpp"

namespace zulproxy::testing {

// One handler serves both legs, told apart by the Host header: the echo host gets the 302, and any
// other host counts as the followed redirect. The name and pause are captured by copy because the
// handler runs on peer threads after this call has returned.
Peer::Handler redirectingTo(const std::string& name, std::chrono::milliseconds pause) {
  return socks4OnlyProxy([name, pause](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    if (headerValue(head, "Host") == kEchoHost) {
      std::this_thread::sleep_for(pause);
      c.write(httpResponse(302, "Found", "", "Location: http://" + name + "/ip\r\n"));
    } else {
      c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
    }
  });
}

std::set<std::string> testNames(const std::string& stem, int n) {
  std::set<std::string> out;
  for (int i = 1; i <= n; ++i) out.insert(stem + std::to_string(i) + ".test");
  return out;
}

void checkTenProxiesWithSlowNames(const std::set<std::string>& alsoFast) {
  constexpr auto timeout = kLookUpTimeout;
  const std::set<std::string> slow = testNames("slow", 6);
  const std::set<std::string> fast = testNames("fast", 2);
  std::set<std::string> known = fast;
  known.insert(alsoFast.begin(), alsoFast.end());
  SlowDns dns(slow, kSlowAnswer, known);
  struct Case {
    std::string name;  // where the echo host redirects; empty: no redirect
    bool works;
    std::size_t connections;
  };
  std::vector<Case> cases;
  // A slow name leaves only the echo request's connection, since the redirect target is not
  // resolved in time; a fast name adds a second connection for the followed request.
  for (const std::string& n : slow) cases.push_back({n, false, 1});
  for (const std::string& n : fast) cases.push_back({n, true, 2});
  cases.push_back({"", true, 1});
  cases.push_back({"", true, 1});
  std::vector<std::unique_ptr<Peer>> peers;
  ProxyList list;
  for (const Case& c : cases) {
    // The fast names' redirects come a little later, so their look-ups are
    // asked after the slow ones, behind them wherever look-ups queue.
    peers.push_back(std::make_unique<Peer>(c.name.empty()          ? socks4OnlyProxy()
                                           : fast.contains(c.name) ? redirectingTo(c.name, 300ms)
                                                                   : redirectingTo(c.name)));
    list.push_back({"127.0.0.1", peers.back()->portText(), "socks4", 0});
  }
  TempDir dir;
  CapturedConsole cc(true);
  // Timed from here so that starting the peers does not count against the bound.
  const auto start = std::chrono::steady_clock::now();
  const CheckedProxies found = checkProxiesIn(cc.con, dir.path(), list, timeout, 10);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  std::set<std::string> working;
  for (const ProxyInfo& p : found.working) working.insert(p.Port);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name.empty() ? "straight to the echo host" : "redirected to " + c.name);
    EXPECT_EQ(working.contains(list[k].Port), c.works);
    EXPECT_EQ(peers[k]->connections(), c.connections);
  }
  // Room for the stage's own end too: the 100 ms pause and the last draw.
  EXPECT_LT(took, timeout + kLateness) << "the stage waited for the slow look-ups";
  const std::string text = cc.writer.text();
  EXPECT_EQ(text.find("Could not"), std::string::npos) << text;
}

}  // namespace zulproxy::testing
