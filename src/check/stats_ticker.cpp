#include "check/stats_ticker.hpp"

#include "console/live_panel.hpp"

namespace zulproxy {

StatsTicker::StatsTicker(Console& con, std::int64_t total, std::chrono::milliseconds period)
    : con_(con), total_(total), period_(period), thread_([this] { tick(); }) {}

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

void StatsTicker::tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    printStats(con_, total_);
    lock.lock();
    // The stop signal is looked at between draws only; it cuts a pause short.
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace zulproxy
