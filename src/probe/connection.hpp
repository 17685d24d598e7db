#pragma once

// A probe's TCP connection to its proxy on libuv: connect, write, read, and
// the abortive close. It knows nothing of what the bytes mean; it tells its
// user what happened.

#include <uv.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/sockets.hpp"
#include "probe/containers.hpp"

namespace zulproxy::probe {

/// What a connection tells the one probe using it. Each call may end the
/// probe, which then lets go of the connection.
class ConnectionUser {
 public:
  /// Where arriving bytes go; empty when no more are taken.
  virtual std::span<char> room() = 0;
  /// The connection is made.
  virtual void connected() = 0;
  /// `n` bytes were put at the start of `room()`.
  virtual void arrived(std::size_t n) = 0;
  /// The proxy ended the stream.
  virtual void ended() = 0;
  /// The connection failed: refused, reset, a write failed, or more bytes
  /// came than `room()` had.
  virtual void failed() = 0;

 protected:
  ~ConnectionUser() = default;
};

class Connections;

/// One TCP connection. It outlives the probe that opened it until libuv has
/// closed it, and is then reused.
struct Connection {
  uv_tcp_t tcp{};
  uv_connect_t connect{};
  int written = 0;  // messages sent: at most three, the greeting, CONNECT and GET
  bool reading = false;
  bool connected = false;          // known to be, from libuv or from a look at the socket
  bool refused = false;            // the connection failed, so there is nothing to reset
  ConnectionUser* user = nullptr;  // null once the probe is done with it
  Connections* owner = nullptr;

  /// The socket behind the handle.
  platform::SocketHandle socket() const;
};

/// The connections of one loop, made once and reused.
class Connections {
 public:
  /// The most messages one connection sends.
  static constexpr int kMaxMessages = 3;

  /// `sendAtOnce`: write each message straight to the socket, where the
  /// loop hears of its own writes late.
  Connections(uv_loop_t* loop, bool sendAtOnce) : loop_(loop), sendAtOnce_(sendAtOnce) {}

  /// Starts a connection to `proxy` for `user`; null when it cannot start.
  Connection* open(const sockaddr_in& proxy, ConnectionUser& user);
  /// Sends `bytes`, which stay valid until the connection closes if
  /// `lasting`, and are copied otherwise; false when it cannot be sent.
  bool send(Connection& c, std::string_view bytes, bool lasting);
  /// Lets go of `c`: its user hears nothing more. Closed with a reset where
  /// it was made, so the port is free again at once instead of staying in
  /// TIME_WAIT; the probe is decided by then, so the reset spoils nothing.
  void close(Connection& c);

 private:
  static void onConnect(uv_connect_t* req, int status);
  static void onWrite(uv_write_t* req, int status);
  static void onAlloc(uv_handle_t* h, std::size_t, uv_buf_t* buf);
  static void onRead(uv_stream_t* s, ssize_t n, const uv_buf_t*);
  static void onClosed(uv_handle_t* h);

  // What a socket did not take at once, sent by libuv as it can.
  struct Write {
    uv_write_t req{};
    std::string copy;  // of a message that does not outlast the probe's next step
    Connections* owner = nullptr;
  };

  uv_loop_t* loop_;
  const bool sendAtOnce_;
  BlockStore<Connection> store_;
  BlockStore<Write> writes_;
};

}  // namespace zulproxy::probe
