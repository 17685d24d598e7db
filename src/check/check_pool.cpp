// The checking stage's pool: one libuv loop per hardware thread, each keeping
// its share of the slots busy from one shared list.

#include "check/check_pool.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check/stats_ticker.hpp"
#include "check/success_log.hpp"
#include "check/verdict.hpp"
#include "console/live_panel.hpp"
#include "platform/fd_limit.hpp"
#include "platform/sockets.hpp"
#include "probe/loop.hpp"
#include "state/proxy_info.hpp"
#include "state/run_state.hpp"
#include "state/scraped_proxies.hpp"

namespace zulproxy {

namespace {

bool anySocks4(const ScrapedProxies& proxies) {
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (protocolOf(proxies.label(i)) == ProxyProtocol::kSocks4) return true;
  }
  return false;
}

// What every loop of one stage shares: the list, taken from the front in
// order, and the proxies found, kept in the order found and logged in that
// order.
class Stage {
 public:
  Stage(const ScrapedProxies& proxies, SuccessLog* log) : proxies_(proxies), log_(log) {}

  // The index of the next proxy with a valid address and how to probe it;
  // those without one are counted dead on the way, with no connection.
  // Nothing at the end.
  std::optional<std::pair<std::size_t, probe::ProbeTarget>> take() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= proxies_.size()) return std::nullopt;
      if (auto target = probeTarget(proxies_[i])) return std::pair{i, std::move(*target)};
      record(i, 0, nullptr);
    }
  }

  // Counts the checked proxy at `index`. A working one is listed and queued
  // for the log, and true is returned: `written` then runs once its line is
  // on disk.
  bool record(std::size_t index, std::int64_t speed, const std::function<void()>& written) {
    totalChecked.fetch_add(1);
    if (speed <= 0) {
      totalDead.fetch_add(1);
      return false;
    }
    totalWorking.fetch_add(1);
    ProxyInfo p = proxies_[index];
    p.Speed = speed;
    std::lock_guard lock(mutex_);
    // Under one lock, so the log has the returned list's order.
    working_.push_back(p);
    if (log_ == nullptr) return false;
    log_->append(p, written);
    return true;
  }

  ProxyList takeWorking() {
    std::lock_guard lock(mutex_);
    return std::move(working_);
  }

 private:
  const ScrapedProxies& proxies_;
  SuccessLog* const log_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  ProxyList working_;
};

// A line for the panel's next draw, said from the stage's thread and taken
// by the drawing one.
class Notice {
 public:
  void say(std::string line) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(line_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> line_;
};

// One loop's share of the slots. A slot is a chain of probes: when one ends,
// the same slot takes the next proxy from the list, so every slot keeps a
// probe in flight until the list runs out.
class LoopSlots {
 public:
  LoopSlots(Stage& stage, const probe::ProbeSettings& settings, std::size_t slots)
      : stage_(stage), slots_(slots), loop_(settings) {}

  void run() {
    for (std::size_t i = 0; i < slots_; ++i) takeNext();
    loop_.run();
  }

 private:
  void takeNext() {
    if (auto next = stage_.take()) {
      // A capture this small is held inside the function object: no
      // allocation per probe.
      loop_.start(next->second, [this, index = next->first](const probe::ProbeOutcome& outcome) {
        finish(index, probeVerdict(outcome));
      });
      return;
    }
    if (++retired_ == slots_) loop_.stop();
  }

  void finish(std::size_t index, std::int64_t speed) {
    // The slot waits for its line to reach the disk; the others go on probing.
    if (!stage_.record(index, speed, [this] { loop_.post([this] { takeNext(); }); })) takeNext();
  }

  Stage& stage_;
  const std::size_t slots_;
  probe::ProbeLoop loop_;
  std::size_t retired_ = 0;
};

// The stage's slots spread over one loop per hardware thread (fewer for few
// slots), all taking from the one list.
ProxyList runSlots(const ScrapedProxies& proxies, const probe::ProbeSettings& settings,
                   std::size_t slots, SuccessLog* log) {
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // Small runs keep one loop, and one slot keeps list order.
  const std::size_t loops = std::clamp<std::size_t>(slots / platform::slotsPerLoop(), 1, hardware);
  Stage stage(proxies, log);
  std::vector<std::unique_ptr<LoopSlots>> shares;
  for (std::size_t i = 0; i < loops; ++i) {
    shares.push_back(
        std::make_unique<LoopSlots>(stage, settings, slots / loops + (i < slots % loops ? 1 : 0)));
  }
  {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops; ++i) others.emplace_back([&, i] { shares[i]->run(); });
    shares[0]->run();
    for (std::thread& t : others) t.join();
  }
  // A writer callback may still be returning from its post to a loop.
  if (log != nullptr) log->drain();
  return stage.takeWorking();
}

}  // namespace

std::size_t slotCount(std::int64_t threads, std::size_t proxies, std::int64_t fdLimit) {
  const std::int64_t byFds = std::max<std::int64_t>(1, fdLimit - kReservedFds);
  const std::int64_t wanted = std::min(std::max<std::int64_t>(threads, 1), byFds);
  return std::min(static_cast<std::size_t>(wanted), proxies);
}

CheckedProxies checkProxiesIn(Console& con, const std::filesystem::path& dir,
                              const ScrapedProxies& proxies, std::chrono::milliseconds timeout,
                              std::int64_t threads) {
  const std::int64_t fdLimit = platform::raiseOpenFileLimit();
  const auto total = static_cast<std::int64_t>(proxies.size());

  const std::size_t slots = slotCount(threads, proxies.size(), fdLimit);
  auto opened = SuccessLog::open(dir / "success.txt", slots);
  if (!opened)
    con.printf(neonRed, "  ✗ Could not create success.txt: %s\n", opened.reason().c_str());
  std::unique_ptr<SuccessLog> log = opened ? std::move(*opened) : nullptr;

  // One panel for the stage: the ticker's draws and the final one, which
  // comes after the ticker has ended, each replace the draw before. The
  // first failed write is said by the draw after it, since only the
  // drawing side knows where the cursor is.
  // The echo host's look-up runs while the ticker draws, as the probes do,
  // so what it says comes the same way.
  Notice unresolved;
  LivePanel::Notices notices = [&log, &unresolved]() -> std::optional<std::string> {
    if (auto line = unresolved.take()) return line;
    if (!log) return std::nullopt;
    const auto reason = log->takeFirstFailure();
    if (!reason) return std::nullopt;
    return "  ✗ Could not write success.txt: " + *reason + "\n";
  };
  LivePanel panel(con, total, std::move(notices));
  CheckedProxies found;
  {
    StatsTicker ticker(panel);
    if (slots > 0) {
      probe::ProbeSettings settings = probeSettings(timeout, false);
      if (anySocks4(proxies)) {
        // SOCKS4 carries an address, not a name. One look-up serves every
        // probe, so a slow resolver costs the run once, not once per proxy;
        // without an address the SOCKS4 probes fail, and the line says why.
        auto address = echoAddress();
        if (address) {
          settings.socks4Address = std::move(*address);
        } else {
          unresolved.say("  ✗ Could not resolve " + std::string(kEchoHost) + ": " +
                         address.reason() + "\n");
        }
      }
      found.working = runSlots(proxies, settings, slots, log.get());
    }
    ticker.stop();
  }
  // Closed before the final draw, so a failure of the last try is said too.
  found.logged = log && log->close().ok();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  panel.printStats();
  con.plain("\n");
  log.reset();
  return found;
}

CheckedProxies checkProxies(Console& con, const ScrapedProxies& proxies,
                            std::chrono::milliseconds timeout, std::int64_t threads) {
  return checkProxiesIn(con, std::filesystem::path(), proxies, timeout, threads);
}

}  // namespace zulproxy
