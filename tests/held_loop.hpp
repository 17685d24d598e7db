#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "net/batch_proxy.hpp"
#include "probe/loop.hpp"

namespace zulproxy::testing {

/// What `runHeldPastDeadlines` saw.
struct HeldRun {
  std::vector<std::optional<probe::ProbeOutcome>> outcomes;  ///< one per probe, in start order
  bool held = false;  ///< every answer was sent while the loop was held up
};

/// Starts `count` HTTP probes of `proxy` on `loop`. Once the proxy has every
/// request, holds the loop up until past every deadline while the proxy
/// answers them all, then runs the loop to the end.
inline HeldRun runHeldPastDeadlines(probe::ProbeLoop& loop, BatchProxy& proxy, std::size_t count,
                                    std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  HeldRun run;
  run.outcomes.resize(count);
  std::size_t finished = 0;
  for (std::size_t i = 0; i < count; ++i) {
    loop.start({ProxyProtocol::kHttp, "127.0.0.1", proxy.port()},
               [&, i](const probe::ProbeOutcome& o) {
                 run.outcomes[i] = o;
                 if (++finished == count) loop.stop();
               });
  }
  std::thread holder([&] {
    if (!proxy.asked.wait(timeout + 30s)) {
      loop.post([&] { loop.stop(); });
      return;
    }
    // Every probe has connected by now, so every deadline is within `timeout`.
    const auto pastDeadlines = std::chrono::steady_clock::now() + timeout + 300ms;
    loop.post([&, pastDeadlines] {
      proxy.answer.raise();
      run.held = proxy.answered.wait(std::max<std::chrono::milliseconds>(timeout, 30s));
      std::this_thread::sleep_until(pastDeadlines);
    });
  });
  loop.run();
  holder.join();
  return run;
}

}  // namespace zulproxy::testing
