#pragma once

// The thread that redraws the live panel while the checking stage runs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/live_panel.hpp"

namespace zulproxy {

/// The live panel's own thread: draws `panel` (`printStats`) at once
/// and then after every pause of `period`, until stopped. The panel stays
/// the caller's, for the draws before and after.
class StatsTicker {
 public:
  explicit StatsTicker(LivePanel& panel,
                       std::chrono::milliseconds period = std::chrono::milliseconds(200));
  /// Stops the ticker if it still runs.
  ~StatsTicker();
  StatsTicker(const StatsTicker&) = delete;
  StatsTicker& operator=(const StatsTicker&) = delete;

  /// Hands the stop signal over and returns once the ticker has ended; a draw
  /// in progress is finished first.
  void stop();

 private:
  void drawUntilStopped();

  LivePanel& panel_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zulproxy
