// The live panel's drawing thread.

#include "check/stats_ticker.hpp"

namespace zulproxy {

StatsTicker::StatsTicker(LivePanel& panel, std::chrono::milliseconds period)
    : panel_(panel), period_(period), thread_([this] { drawUntilStopped(); }) {}

StatsTicker::~StatsTicker() { stop(); }

void StatsTicker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StatsTicker::drawUntilStopped() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    panel_.printStats();
    lock.lock();
    // The stop signal is looked at between draws only; it cuts a pause short.
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace zulproxy
