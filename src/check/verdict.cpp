// One proxy's probe as the program judges it: target, settings, verdict.

#include "check/verdict.hpp"

#include <string>

#include "probe/resolver.hpp"
#include "wire/address.hpp"
#include "wire/echo_answer.hpp"

namespace zulproxy {

std::optional<probe::ProbeTarget> probeTarget(const ProxyInfo& p) {
  auto ip = wire::canonicalIPv4(p.IP);
  const auto port = wire::parsePort(p.Port);
  if (!ip || !port) return std::nullopt;
  probe::ProbeTarget target;
  switch (protocolOf(p.Protocol)) {
    case ProxyProtocol::kHttp:
      target.kind = ProxyProtocol::kHttp;
      break;
    case ProxyProtocol::kSocks4:
      target.kind = ProxyProtocol::kSocks4;
      break;
    case ProxyProtocol::kSocks5:
      target.kind = ProxyProtocol::kSocks5;
      break;
  }
  target.ip = std::move(*ip);
  target.port = *port;
  return target;
}

// As long as the C library's resolver gives a name by default (two tries
// of 5 s), so a silent name server holds the stage no longer than before.
Result<std::string> echoAddress() { return probe::resolveIPv4(kEchoHost, kEchoLookUpLimit); }

probe::ProbeSettings probeSettings(std::chrono::milliseconds timeout, bool socks4) {
  probe::ProbeSettings s;
  s.url = kEchoUrl;
  s.timeout = timeout;
  if (socks4) {
    // SOCKS4 carries an address, not a name. One look-up serves every probe,
    // so a slow resolver costs the run once, not once per proxy.
    // Without the reason: a probe prints nothing, and the stage, which
    // tells why, looks the name up itself.
    if (auto address = echoAddress()) s.socks4Address = std::move(*address);
  }
  return s;
}

std::int64_t latencyMs(std::chrono::nanoseconds toHead) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(toHead).count();
  // A loopback or same-host proxy can answer in under a millisecond; it
  // works, and 0 would call it dead.
  return ms < 1 ? 1 : static_cast<std::int64_t>(ms);
}

std::int64_t probeVerdict(const probe::ProbeOutcome& outcome) {
  // Many listed "proxies" are web servers that answer 200 to anything; only
  // the echo endpoint's own answer proves the request went through.
  if (!outcome.completed || outcome.status != 200 || !wire::isEchoAnswer(outcome.body)) return 0;
  return latencyMs(outcome.toHead);
}

std::int64_t checkProxy(ProxyInfo p, std::chrono::milliseconds timeout) {
  const auto target = probeTarget(p);
  if (!target) return 0;
  probe::ProbeLoop loop(probeSettings(timeout, target->kind == ProxyProtocol::kSocks4));
  std::int64_t speed = 0;
  loop.start(*target, [&](const probe::ProbeOutcome& outcome) {
    speed = probeVerdict(outcome);
    loop.stop();
  });
  loop.run();
  return speed;
}

}  // namespace zulproxy
