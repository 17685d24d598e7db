#pragma once

// The checking stage's probe engine: many probes at once on one libuv loop,
// each a small state machine over a TCP stream to its proxy.

#include <functional>
#include <memory>

#include "probe/types.hpp"

namespace zulproxy::probe {

/// Many probes at once on one libuv event loop, each a small state machine
/// on a TCP stream: the connection, the SOCKS exchange, one GET and its
/// answer; a redirect to https goes on in libcurl. Every method except `post` runs on the thread
/// that calls `run`.
class ProbeLoop {
 public:
  using Done = ProbeDone;

  explicit ProbeLoop(ProbeSettings settings);
  ~ProbeLoop();
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  /// Queues one probe on a fresh connection; the loop sends it out in its
  /// next turns, and `done` runs on the loop later, never from inside this
  /// call.
  void start(const ProbeTarget& target, Done done);
  /// Runs `fn` on the loop within a few milliseconds, at its next turn;
  /// safe from any thread.
  void post(std::function<void()> fn);
  /// Dispatches events until `stop` is called.
  void run();
  /// Makes `run` return once the current callback ends.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zulproxy::probe
