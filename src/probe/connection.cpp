// A probe's connection on a libuv TCP stream.

#include "probe/connection.hpp"

#include "probe/uv_handle.hpp"

namespace zulproxy::probe {

namespace {

// The socket behind a libuv handle, which is a descriptor or a Windows
// handle.
[[maybe_unused]] platform::SocketHandle socketOf(int fd) { return fd; }
[[maybe_unused]] platform::SocketHandle socketOf(void* handle) {
  return reinterpret_cast<platform::SocketHandle>(handle);
}

Connection* connectionOf(uv_handle_t* h) { return static_cast<Connection*>(h->data); }

}  // namespace

platform::SocketHandle Connection::socket() const {
  uv_os_fd_t fd{};
  // Cannot fail: a connection in use has the socket uv_tcp_connect made.
  (void)uv_fileno(handleOf(&tcp), &fd);
  return socketOf(fd);
}

Connection* Connections::open(const sockaddr_in& proxy, ConnectionUser& user) {
  Connection* c = store_.take();
  // Cannot fail: it makes no socket yet (uv_tcp_connect does).
  (void)uv_tcp_init(loop_, &c->tcp);
  c->tcp.data = c;
  c->owner = this;
  c->user = &user;
  c->written = 0;
  c->reading = false;
  c->connected = false;
  c->refused = false;
  if (uv_tcp_connect(&c->connect, &c->tcp, reinterpret_cast<const sockaddr*>(&proxy), onConnect) !=
      0) {
    c->refused = true;
    close(*c);
    return nullptr;
  }
  // Watched for reading from the start, the socket is registered with the
  // poller once, for both directions; where libuv reads only connected
  // streams (Windows), reading starts with the connection.
  c->reading = uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead) == 0;
  return c;
}

void Connections::onConnect(uv_connect_t* req, int status) {
  Connection* c = connectionOf(handleOf(req->handle));
  if (c->user == nullptr) return;
  if (status < 0) {
    // No connection was made, so none is left to reset.
    c->refused = true;
    return c->user->failed();
  }
  if (!c->reading) {
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead) != 0) {
      return c->user->failed();
    }
    c->reading = true;
  }
  // A look at the socket may have found it connected first.
  if (!c->connected) {
    c->connected = true;
    c->user->connected();
  }
}

bool Connections::send(Connection& c, std::string_view bytes, bool lasting) {
  if (bytes.empty() || c.written == kMaxMessages) return false;
  ++c.written;
  auto* stream = reinterpret_cast<uv_stream_t*>(&c.tcp);
  if (sendAtOnce_) {
    // Where the loop hears of its own writes late, a message goes out
    // straight away: it is small, and the socket's buffer takes it whole.
    // A failed send fails the probe; its reason has no one to hear it.
    const auto sent = platform::sendNow(c.socket(), bytes.data(), bytes.size());
    // libuv cannot write on a stream whose connection it has not heard of.
    if (!sent || !c.reading) return sent && sent->value_or(0) == bytes.size();
    bytes.remove_prefix(sent->value_or(0));
  } else {
    // A message is small and a fresh socket's buffer takes it whole: no
    // request to complete later. (It cannot go ahead of one still queued:
    // libuv then takes nothing.)
    uv_buf_t buf =
        uv_buf_init(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    const int sent = uv_try_write(stream, &buf, 1);
    if (sent < 0 && sent != UV_EAGAIN) return false;
    if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  if (bytes.empty()) return true;
  Write* w = writes_.take();
  w->owner = this;
  w->req.data = w;
  if (!lasting) bytes = w->copy.assign(bytes);
  uv_buf_t buf = uv_buf_init(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  if (uv_write(&w->req, stream, &buf, 1, onWrite) == 0) return true;
  writes_.give(w);
  return false;
}

void Connections::onWrite(uv_write_t* req, int status) {
  auto* w = static_cast<Write*>(req->data);
  Connection* c = connectionOf(handleOf(req->handle));
  w->owner->writes_.give(w);
  if (status < 0 && c->user != nullptr) c->user->failed();
}

void Connections::onAlloc(uv_handle_t* h, std::size_t, uv_buf_t* buf) {
  Connection* c = connectionOf(h);
  if (c->user == nullptr) {
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  // No room left: the read reports UV_ENOBUFS, and the answer is too long.
  const std::span<char> room = c->user->room();
  *buf = uv_buf_init(room.data(), static_cast<unsigned>(room.size()));
}

void Connections::onRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
  Connection* c = connectionOf(handleOf(s));
  if (c->user == nullptr || n == 0) return;
  if (n > 0) return c->user->arrived(static_cast<std::size_t>(n));
  if (n == UV_EOF) {
    (void)uv_read_stop(s);  // cannot fail
    return c->user->ended();
  }
  // A reset, or an answer longer than the probe keeps.
  c->user->failed();
}

void Connections::close(Connection& c) {
  c.user = nullptr;
  if (c.refused || uv_tcp_close_reset(&c.tcp, onClosed) != 0) uv_close(handleOf(&c.tcp), onClosed);
}

void Connections::onClosed(uv_handle_t* h) {
  Connection* c = connectionOf(h);
  c->owner->store_.give(c);
}

}  // namespace zulproxy::probe
