#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "flag.hpp"
#include "net/peer_socket.hpp"

namespace zulproxy::testing {

/// An HTTP proxy on 127.0.0.1, one thread for all its connections: takes
/// `count` requests, raises `asked`, and once `answer` is raised sends the
/// echo answer on all of them at once, the last accepted first, then raises
/// `answered`. Every wait of its own is bounded; the sockets stay open until
/// it is dropped. The proxy of `runHeldPastDeadlines` (held_loop.hpp).
class BatchProxy {
 public:
  explicit BatchProxy(std::size_t count);
  /// Cuts short a wait for clients, joins the thread, closes every socket.
  ~BatchProxy();
  BatchProxy(const BatchProxy&) = delete;
  BatchProxy& operator=(const BatchProxy&) = delete;

  /// The port it listens on; 0 when it could not listen.
  std::uint16_t port() const { return port_; }

  Flag asked, answer, answered;

 private:
  void serve();

  std::size_t count_;
  sock::Handle listener_ = sock::kNone;
  sock::Handle stop_[2] = {sock::kNone, sock::kNone};
  std::uint16_t port_ = 0;
  std::vector<sock::Handle> clients_;
  std::thread thread_;
};

}  // namespace zulproxy::testing
