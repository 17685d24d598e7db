#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "echo_body.hpp"
#include "http_response.hpp"
#include "net/peer_socket.hpp"
#include "test_time.hpp"

namespace zulproxy::testing {

using namespace std::chrono_literals;

/// One accepted connection of a `Peer`. Every read is bounded in time and
/// ends early when the peer stops; everything received is recorded as it
/// arrives, and what a read has not taken stays for the next. A read waits
/// as long as a client on a busy machine may take to send.
class PeerConnection {
 public:
  PeerConnection(sock::Handle fd, sock::Handle stopFd, std::string* record, std::mutex* recordMutex)
      : fd_(fd), stopFd_(stopFd), record_(record), recordMutex_(recordMutex) {}

  /// Reads exactly `n` more bytes into `out`; false on close or time-out.
  bool readExact(std::size_t n, std::string& out, std::chrono::milliseconds limit = kAmpleTimeout);
  /// Reads until `out` ends with `marker` (at most 64 KiB); false otherwise.
  bool readUntil(std::string_view marker, std::string& out,
                 std::chrono::milliseconds limit = kAmpleTimeout);
  /// Writes all of `data`; false when the client has gone.
  bool write(std::string_view data);
  /// From now on, every write goes out `size` bytes at a time, each piece in
  /// a segment of its own, `pause` apart.
  void writeInPieces(std::size_t size, std::chrono::milliseconds pause);
  /// Makes the close at the handler's end a reset.
  void resetOnClose();
  /// Returns when the client closes, or after `limit`.
  void waitForClose(std::chrono::milliseconds limit);
  /// The client's address as dotted text.
  std::string remoteAddress() const;

 private:
  // One receive into `pending_`, waiting until `deadline`; false on close,
  // time-out or stop.
  bool fill(std::chrono::steady_clock::time_point deadline);

  sock::Handle fd_;
  sock::Handle stopFd_;
  std::string* record_;
  std::mutex* recordMutex_;
  std::string pending_;    // received, not yet read
  std::size_t piece_ = 0;  // 0: each write at once
  std::chrono::milliseconds pause_{0};
};

/// A TCP server on every local address (loopback only, in the sandbox) that runs `handler` for each
/// connection on a thread of its own, records the bytes each connection received, and closes the
/// connection when the handler returns.
class Peer {
 public:
  using Handler = std::function<void(PeerConnection&)>;

  /// Listens on `port`, or on a free port when it is 0.
  explicit Peer(Handler handler, std::uint16_t port = 0);
  /// Stops accepting, cuts short every handler and joins them.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  /// Connections accepted so far.
  std::size_t connections() const;
  /// The bytes each connection received so far, in the order accepted.
  std::vector<std::string> received() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void acceptLoop();
  void reapFinished();

  Handler handler_;
  sock::Handle listenFd_ = sock::kNone;
  sock::Handle stopPipe_[2] = {sock::kNone, sock::kNone};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<std::string>> records_;
  std::list<Worker> workers_;
  std::thread acceptor_;
};

/// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t closedPort();

/// Reads one request head and answers it as the echo endpoint does: the
/// origin for GET /ip (with any X-Forwarded-For chain first), 404 otherwise.
void serveEcho(PeerConnection& conn);

/// The request line of a request head ("GET /ip HTTP/1.1").
std::string requestLine(std::string_view head);

/// The value of the first header field `name` (any case) of a head, without
/// the white space before it; empty when there is none.
std::string headerValue(std::string_view head, std::string_view name);

/// The echo endpoint's host answering on 127.0.0.1:80, as the sandbox's
/// /etc/hosts makes httpbin.org.
class EchoServer {
 public:
  EchoServer() : peer_(serveEcho, 80) {}
  const Peer& peer() const { return peer_; }

 private:
  Peer peer_;
};

}  // namespace zulproxy::testing
