/*
 * Starts the fake proxies of a table, probes them all at once on one loop and judges how the
 * probes ended. The constructor runs the peers and notes each port with the verdict to expect;
 * probeEveryCase turns the cases into rounds of probes whose callbacks fill one result each;
 * expectShortRuns finds a result's case again by its index. Results carry no case of their own, so
 * the judge needs the list the probes were made from, in the same order. The peers must live until
 * the probes are over.
 */
#include "net/verdict_table.hpp"

#include <gtest/gtest.h>

#include "check/verdict.hpp"
#include "net/fakes.hpp"
#include "test_time.hpp"

namespace zulproxy::testing {

VerdictPeers::VerdictPeers() {
  // A case keeps just the port number; the peer itself stays in the list, where later additions do
  // not move it.
  auto add = [&](std::string name, ProxyProtocol kind, Peer::Handler handler, bool works) {
    const Peer& peer = peers_.emplace_back(std::move(handler));
    cases_.push_back({std::move(name), kind, peer.port(), works, false});
  };
  add("HTTP proxy", ProxyProtocol::kHttp, echoingProxy(), true);
  add("HTTP proxy keeping the connection", ProxyProtocol::kHttp, keepAliveProxy(), true);
  add("SOCKS5 proxy", ProxyProtocol::kSocks5, socks5Proxy(), true);
  // Bytes left after the reply the probe waits for, with nothing more to
  // come: they are read all the same.
  add("SOCKS5 proxy granting the CONNECT before it comes", ProxyProtocol::kSocks5,
      eagerSocks5Proxy(), true);
  // An answer there before the probe has sent anything.
  add("HTTP proxy answering before the request", ProxyProtocol::kHttp, answerFirstProxy(), true);
  add("SOCKS4 proxy", ProxyProtocol::kSocks4, socks4OnlyProxy(), true);
  add("HTTP proxy answering one byte at a time", ProxyProtocol::kHttp, inPieces(echoingProxy()),
      true);
  add("SOCKS5 proxy sending its replies and the answer one byte at a time", ProxyProtocol::kSocks5,
      inPieces(socks5Proxy()), true);
  add("SOCKS4 proxy sending its reply and the answer one byte at a time", ProxyProtocol::kSocks4,
      inPieces(socks4OnlyProxy()), true);
  add("three redirects", ProxyProtocol::kHttp, redirectingProxy(3), true);
  // The echo host reached over IPv6, as the address of an IPv4 client that
  // the host's dual-stack socket maps.
  add("HTTP proxy whose echo answer names an IPv6 origin", ProxyProtocol::kHttp,
      answeringProxy(httpResponse(200, "OK", echoBody("::ffff:24.127.96.129"),
                                  "Content-Type: application/json\r\n")),
      true);
  add("403", ProxyProtocol::kHttp, answeringProxy(httpResponse(403, "Forbidden", "denied\n")),
      false);
  add("200 with a web page", ProxyProtocol::kHttp,
      answeringProxy(httpResponse(200, "OK", "<html><body>It works!</body></html>\n",
                                  "Content-Type: text/html\r\n")),
      false);
  add("silent", ProxyProtocol::kSocks5, silentPeer(), false);
  // Marks the case added last, so it has to follow that add directly.
  cases_.back().silent = true;
  // No peer stands behind this port, so the case is entered without add. It does not count as
  // silent, and answeringCases keeps it.
  cases_.push_back({"closed port", ProxyProtocol::kHttp, closedPort(), false, false});
}

std::vector<VerdictCase> answeringCases(const std::vector<VerdictCase>& all) {
  std::vector<VerdictCase> out;
  for (const VerdictCase& c : all) {
    if (!c.silent) out.push_back(c);
  }
  return out;
}

std::vector<VerdictRun> probeEveryCase(const probe::ProbeSettings& settings,
                                       const std::vector<VerdictCase>& cases, std::size_t rounds) {
  using Clock = std::chrono::steady_clock;
  probe::ProbeLoop loop(settings);
  // Full size from the start, because the callbacks write by index. With 5 cases and 2 rounds
  // there are 10 runs, and run 7 is case 2 in round 1.
  std::vector<VerdictRun> runs(cases.size() * rounds);
  std::size_t left = runs.size();
  const auto start = Clock::now();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const VerdictCase& c = cases[k % cases.size()];
    loop.start({c.kind, "127.0.0.1", c.port}, [&, k](const probe::ProbeOutcome& o) {
      runs[k].outcome = o;
      runs[k].took = Clock::now() - start;
      if (--left == 0) loop.stop();
    });
  }
  // Nothing is left when there are no cases or every probe ended within start; no callback would
  // then remain to stop the loop.
  if (left > 0) loop.run();
  return runs;
}

void expectShortRuns(const std::vector<VerdictRun>& runs, const std::vector<VerdictCase>& all,
                     std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const VerdictCase& c = all[k % all.size()];
    SCOPED_TRACE(c.name + " under " + std::to_string(timeout.count()) + " ms, round " +
                 std::to_string(k / all.size()));
    ASSERT_TRUE(runs[k].outcome.has_value());
    // A working case is not judged here, since the short time-out may cut it off.
    if (!c.works) {
      EXPECT_EQ(probeVerdict(*runs[k].outcome), 0);
    }
    if (c.silent) {
      EXPECT_GE(runs[k].took, timeout - 50ms);
      EXPECT_LT(runs[k].took, timeout + kLateness);
    }
  }
}

}  // namespace zulproxy::testing
