#pragma once

// The world of ten SOCKS4 proxies whose echo host redirects some of them to
// names a name server answers late, checked as one stage: the same table in
// the Linux tests and, under wine, the Windows ones.

#include <chrono>
#include <set>
#include <string>

#include "net/peers.hpp"

namespace zulproxy::testing {

/// How long SlowDns takes over a slow name: far beyond every time-out of
/// the look-up tests, so its answer comes after every probe that waited for
/// it has ended, and after the end the stage must keep.
inline constexpr std::chrono::milliseconds kSlowAnswer = 12s;

/// A SOCKS4 proxy whose echo host answers with a redirect to
/// http://`name`/ip, after `pause`; the request that follows it there gets
/// the echo answer.
Peer::Handler redirectingTo(const std::string& name, std::chrono::milliseconds pause = 0ms);

/// The names "<stem>1.test" to "<stem>`n`.test".
std::set<std::string> testNames(const std::string& stem, int n);

/// Checks the ten as one stage with `timeout`, ten slots, and a name server
/// of its own that knows `alsoFast` too: six lead to names answered after
/// every time-out, two to names answered at once, two straight to the echo
/// host. Expects only the six dead, the stage ended within `timeout` plus
/// `room`, and nothing said.
void checkTenProxiesWithSlowNames(std::chrono::milliseconds timeout, std::chrono::milliseconds room,
                                  const std::set<std::string>& alsoFast = {});

}  // namespace zulproxy::testing
