#pragma once

// Fake proxies of every kind with the verdict a probe of each must give,
// probed all at once on one loop: the same table for the Linux tests and the
// Windows tests under wine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "net/peers.hpp"
#include "probe/loop.hpp"

namespace zulproxy::testing {

/// One fake proxy and the verdict its probe must give.
struct VerdictCase {
  std::string name;
  ProxyProtocol kind;
  std::uint16_t port;
  bool works;
  bool silent;  ///< says nothing at all: the probe ends at its time-out
};

/// The fakes of the table, each listening while this object lives: HTTP,
/// SOCKS5 and SOCKS4 proxies that serve the echo answer (at once, one byte
/// at a time, on a kept connection, before the request is in), a redirect
/// chain, answers that must not count, silence and a closed port.
class VerdictPeers {
 public:
  VerdictPeers();
  const std::vector<VerdictCase>& cases() const { return cases_; }

 private:
  std::list<Peer> peers_;
  std::vector<VerdictCase> cases_;
};

/// One probe of `probeEveryCase`: its outcome, and how long after the start
/// of the loop it ended.
struct VerdictRun {
  std::optional<probe::ProbeOutcome> outcome;
  std::chrono::steady_clock::duration took{};
};

/// The cases of `all` whose probes end by what their peers do: every one but
/// the silent.
std::vector<VerdictCase> answeringCases(const std::vector<VerdictCase>& all);

/// Probes every case `rounds` times, all at once on one loop with
/// `settings`, so descriptors are reused while other probes still run;
/// probe k is of case k % cases.size().
std::vector<VerdictRun> probeEveryCase(const probe::ProbeSettings& settings,
                                       const std::vector<VerdictCase>& cases, std::size_t rounds);

/// Judges `runs` of every case of `all` under the short time-out `timeout`:
/// no case that must fail works, and every silent case ended at its
/// time-out, at most `kLateness` after it. Fails the current test otherwise.
void expectShortRuns(const std::vector<VerdictRun>& runs, const std::vector<VerdictCase>& all,
                     std::chrono::milliseconds timeout);

}  // namespace zulproxy::testing
