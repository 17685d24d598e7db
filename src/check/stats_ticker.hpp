#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "console/style.hpp"

namespace zulproxy {

/// The live panel's own thread: draws `printStats` at once and then after
/// every pause of `period`, until stopped.
class StatsTicker {
 public:
  StatsTicker(Console& con, std::int64_t total,
              std::chrono::milliseconds period = std::chrono::milliseconds(200));
  /// Stops the ticker if it still runs.
  ~StatsTicker();
  StatsTicker(const StatsTicker&) = delete;
  StatsTicker& operator=(const StatsTicker&) = delete;

  /// Hands the stop signal over and returns once the ticker has ended; a draw
  /// in progress is finished first.
  void stop();

 private:
  void tick();

  Console& con_;
  const std::int64_t total_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zulproxy
