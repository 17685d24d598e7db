#pragma once

// Name look-ups that belong to one libuv loop: c-ares asks the name servers,
// the loop watches its sockets and keeps its time-outs, so no thread waits
// on a name server and nothing waits for a look-up that nobody needs.

#include <ares.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/result.hpp"

namespace zulproxy::probe {

/// IPv4 look-ups on one libuv loop, with the system's settings: the hosts
/// file and the resolver's configuration (on Windows, the system's own).
/// Every method runs on the loop's thread. Any number of look-ups run at
/// once, and none waits for another.
class Resolver {
 public:
  /// The first IPv4 address of the name (host byte order), or why there is
  /// none, in c-ares' words.
  using Found = std::function<void(const Result<std::uint32_t>&)>;

  /// Ready to look up on `loop`; asks nothing of the system until the first
  /// look-up.
  explicit Resolver(uv_loop_t* loop);
  /// Only after `shutdown` and a run of the loop that closed its handles.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  /// Starts looking up `host`; `found` runs once, on the loop, with the
  /// answer, possibly from inside this call (a name in the hosts file, a
  /// literal). A failure to start is returned, and `found` never runs.
  Result<void> lookUp(const std::string& host, Found found);

  /// Ends every look-up at once, telling none of them, and closes the loop
  /// handles; their memory is freed as the loop closes them.
  void shutdown();

 private:
  struct Watch;
  struct Query;

  Result<void> open();
  void watch(ares_socket_t socket, bool readable, bool writable);
  void armTimer();

  static void onSocketState(void* data, ares_socket_t socket, int readable, int writable);
  static void onPoll(uv_poll_t* handle, int status, int events);
  static void onTimer(uv_timer_t* handle);
  static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* result);

  uv_loop_t* const loop_;
  ares_channel channel_ = nullptr;
  uv_timer_t timer_{};
  std::vector<Watch*> watches_;  // one per socket c-ares has open: a few
  bool closing_ = false;
};

/// The first IPv4 address of `host` as dotted text, looked up as `Resolver`
/// does, on a loop of its own; or why there is none, at the latest after
/// `limit`. Blocks.
Result<std::string> resolveIPv4(const std::string& host, std::chrono::milliseconds limit);

}  // namespace zulproxy::probe
