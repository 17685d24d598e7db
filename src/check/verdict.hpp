#pragma once

// The verdict on a proxy: how it is probed (through which protocol, with
// which settings) and what counts as working.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "probe/loop.hpp"
#include "state/proxy_info.hpp"
#include "state/result.hpp"

namespace zulproxy {

/// The echo endpoint every probe fetches through the proxy under test.
inline constexpr const char* kEchoUrl = "http://httpbin.org/ip";
inline constexpr const char* kEchoHost = "httpbin.org";
inline constexpr int kEchoPort = 80;

/// How `p` is to be probed: SOCKS4 or SOCKS5 for exactly "socks4" or
/// "socks5", an HTTP proxy for any other label; nothing when `IP` or `Port`
/// is not a valid address, so no connection is made.
std::optional<probe::ProbeTarget> probeTarget(const ProxyInfo& p);

/// How long the echo host's look-up may take before it counts as failed.
inline constexpr std::chrono::milliseconds kEchoLookUpLimit{10000};

/// The echo host's IPv4 address, which SOCKS4 probes ask their proxies
/// for, looked up once within `kEchoLookUpLimit`; or why it has none.
Result<std::string> echoAddress();

/// The settings of a loop probing with `timeout`; the echo host is
/// resolved here, once, when `socks4` probes will run (without an address
/// they fail).
probe::ProbeSettings probeSettings(std::chrono::milliseconds timeout, bool socks4);

/// Whole milliseconds of a successful probe, truncated, and never below 1:
/// 0 stands for a failed probe.
std::int64_t latencyMs(std::chrono::nanoseconds toHead);

/// The probe's result for one transfer: the latency of a completed 200 whose
/// body is the echo endpoint's answer, 0 for anything else.
std::int64_t probeVerdict(const probe::ProbeOutcome& outcome);

/// Probes one proxy with one GET for the echo endpoint: its latency in ms,
/// or 0 when it failed. Prints nothing; safe from any number of threads.
std::int64_t checkProxy(ProxyInfo p, std::chrono::milliseconds timeout);

}  // namespace zulproxy
