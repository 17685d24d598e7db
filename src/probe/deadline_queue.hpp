#pragma once

// The deadlines of a loop's probes. Every probe of a loop has the same
// time-out, so deadlines fall due in the order their probes started: a list
// in start order serves where a heap would otherwise be needed, and a probe
// that ends early unlinks itself in constant time.

#include <chrono>
#include <cstdint>

namespace zulproxy::probe {

/// A time on a libuv loop's clock (`uv_now`): milliseconds since some
/// start of its own, never below 0.
using LoopTime = std::chrono::duration<std::uint64_t, std::milli>;

/// A probe's place in the queue; embed it in the probe.
struct DeadlineLink {
  DeadlineLink* prev = nullptr;
  DeadlineLink* next = nullptr;
  LoopTime due{0};
  bool linked = false;
};

/// Deadlines in the order they fall due. Allocates nothing.
class DeadlineQueue {
 public:
  /// Appends `link`, due at `due`, which is no earlier than any queued.
  void push(DeadlineLink& link, LoopTime due) {
    link.due = due;
    link.prev = tail_;
    link.next = nullptr;
    link.linked = true;
    (tail_ != nullptr ? tail_->next : head_) = &link;
    tail_ = &link;
  }

  /// Takes `link` out; nothing happens when it is not queued.
  void remove(DeadlineLink& link) {
    if (!link.linked) return;
    (link.prev != nullptr ? link.prev->next : head_) = link.next;
    (link.next != nullptr ? link.next->prev : tail_) = link.prev;
    link.prev = link.next = nullptr;
    link.linked = false;
  }

  /// The deadline due first; null when none is queued.
  DeadlineLink* front() const { return head_; }

 private:
  DeadlineLink* head_ = nullptr;
  DeadlineLink* tail_ = nullptr;
};

}  // namespace zulproxy::probe
