#pragma once

// The world of ten SOCKS4 proxies whose echo host redirects some of them to
// names a name server answers late, checked as one stage: the same table in
// the Linux tests and, under wine, the Windows ones.

#include <chrono>
#include <set>
#include <string>

#include "net/peers.hpp"
#include "test_time.hpp"

namespace zulproxy::testing {

/// The time-out of the look-up tests whose probes also work: ample for a
/// probe redirected to a name answered at once, on a machine twenty times
/// slower than a quiet one (under wine on two busy cores 3 s was not).
inline constexpr std::chrono::milliseconds kLookUpTimeout = 20s;

/// How long SlowDns takes over a slow name: past every time-out of the
/// look-up tests and every bound on their ends, so its answer comes after
/// every probe that waited for it has ended, and after the end the stage
/// must keep.
inline constexpr std::chrono::milliseconds kSlowAnswer = 90s;
static_assert(kLookUpTimeout + 2 * kLateness < kSlowAnswer);

/// A SOCKS4 proxy whose echo host answers with a redirect to
/// http://`name`/ip, after `pause`; the request that follows it there gets
/// the echo answer.
Peer::Handler redirectingTo(const std::string& name, std::chrono::milliseconds pause = 0ms);

/// The names "<stem>1.test" to "<stem>`n`.test".
std::set<std::string> testNames(const std::string& stem, int n);

/// Checks the ten as one stage with kLookUpTimeout, ten slots, and a name
/// server of its own that knows `alsoFast` too: six lead to names answered
/// after every time-out, two to names answered at once, two straight to the
/// echo host. Expects only the six dead, the stage ended within the time-out
/// plus kLateness, and nothing said.
void checkTenProxiesWithSlowNames(const std::set<std::string>& alsoFast = {});

}  // namespace zulproxy::testing
