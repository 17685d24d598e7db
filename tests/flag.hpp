#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zulproxy::testing {

/// A one-shot flag that threads raise and wait for, each wait bounded in time.
class Flag {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      up_ = true;
    }
    changed_.notify_all();
  }
  /// True once raised; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return up_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ = false;
};

}  // namespace zulproxy::testing
