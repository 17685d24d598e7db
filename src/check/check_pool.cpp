#include "check/check_pool.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "check/probe.hpp"
#include "check/stats_ticker.hpp"
#include "check/success_log.hpp"
#include "console/live_panel.hpp"
#include "net/probe_loop.hpp"
#include "platform/fd_limit.hpp"
#include "run/run_state.hpp"

namespace zulproxy {

namespace {

bool anySocks4(const ProxyList& proxies) {
  return std::any_of(proxies.begin(), proxies.end(),
                     [](const ProxyInfo& p) { return p.Protocol == "socks4"; });
}

// The slots of one stage on one event loop. A slot is a chain of probes:
// when one ends, the same slot takes the next proxy from the list, so exactly
// `slots` probes are in flight until the list runs out.
class Pool {
 public:
  Pool(const ProxyList& proxies, std::int64_t timeout, std::size_t slots, SuccessLog* log)
      : proxies_(proxies), slots_(slots), log_(log), loop_(probeSettings(timeout, anySocks4(proxies))) {}

  ProxyList run() {
    for (std::size_t i = 0; i < slots_; ++i) takeNext();
    loop_.run();
    // A writer callback may still be returning from its post to the loop.
    if (log_ != nullptr) log_->drain();
    return std::move(working_);
  }

 private:
  void takeNext() {
    while (next_ < proxies_.size()) {
      ProxyInfo p = proxies_[next_++];
      if (const auto target = probeTarget(p)) {
        loop_.start(*target, [this, p](const net::ProbeOutcome& outcome) mutable {
          finish(p, probeVerdict(outcome));
        });
        return;
      }
      // Not an address: dead without a connection; the slot moves on.
      record(p, 0);
    }
    if (++retired_ == slots_) loop_.stop();
  }

  void finish(ProxyInfo& p, std::int64_t speed) {
    if (!record(p, speed) || log_ == nullptr) {
      takeNext();
      return;
    }
    // The slot waits for its line to reach the disk; the others go on probing.
    log_->append(p.IP + ":" + p.Port + "\n", [this] { loop_.post([this] { takeNext(); }); });
  }

  // Counts one checked proxy; true when it works.
  bool record(ProxyInfo& p, std::int64_t speed) {
    totalChecked.fetch_add(1);
    if (speed <= 0) {
      totalDead.fetch_add(1);
      return false;
    }
    totalWorking.fetch_add(1);
    p.Speed = speed;
    working_.push_back(p);
    return true;
  }

  const ProxyList& proxies_;
  const std::size_t slots_;
  SuccessLog* const log_;
  net::ProbeLoop loop_;
  std::size_t next_ = 0;
  std::size_t retired_ = 0;
  ProxyList working_;
};

}  // namespace

std::size_t slotCount(std::int64_t threads, std::size_t proxies, std::int64_t fdLimit,
                      std::int64_t fdsPerProbe) {
  // A group of G probes holds G * fdsPerProbe descriptors and its pair.
  constexpr auto kGroup = static_cast<std::int64_t>(net::kProbesPerGroup);
  const std::int64_t perGroup = kGroup * fdsPerProbe + net::kFdsPerGroup;
  const std::int64_t byFds =
      std::max<std::int64_t>(1, std::max<std::int64_t>(0, fdLimit - kReservedFds) * kGroup / perGroup);
  const std::int64_t wanted = std::min(std::max<std::int64_t>(threads, 1), byFds);
  return std::min(static_cast<std::size_t>(wanted), proxies);
}

ProxyList checkProxiesIn(Console& con, const std::filesystem::path& dir, const ProxyList& proxies,
                         std::int64_t timeout, std::int64_t threads) {
  const std::int64_t fdLimit = platform::raiseOpenFileLimit();
  const auto total = static_cast<std::int64_t>(proxies.size());

  std::string error;
  std::unique_ptr<SuccessLog> log = SuccessLog::open(dir / "success.txt", error);
  if (!log) con.printf(neonRed, "  ✗ Could not create success.txt: %s\n", error.c_str());

  ProxyList working;
  {
    StatsTicker ticker(con, total);
    const std::size_t slots = slotCount(threads, proxies.size(), fdLimit,
                                        anySocks4(proxies) ? kFdsPerSocks4Probe : kFdsPerProbe);
    if (slots > 0) working = Pool(proxies, timeout, slots, log.get()).run();
    ticker.stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  printStats(con, total);
  con.plain("\n");
  log.reset();
  return working;
}

ProxyList checkProxies(Console& con, const ProxyList& proxies, std::int64_t timeout,
                       std::int64_t threads) {
  return checkProxiesIn(con, std::filesystem::path(), proxies, timeout, threads);
}

}  // namespace zulproxy
