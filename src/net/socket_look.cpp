// The probe loop's own look at its sockets, beside what libuv reports.

#include "net/socket_look.hpp"

namespace zulproxy::net {

void readWaiting(Connection& c) {
  if (!c.connected) return;
  const platform::SocketHandle socket = c.socket();
  while (c.user != nullptr) {
    const std::span<char> room = c.user->room();
    if (room.empty()) return;
    const long n = platform::receiveNow(socket, room.data(), room.size());
    if (n == 0) return c.user->ended();
    if (n < 0) return;
    c.user->arrived(static_cast<std::size_t>(n));
  }
}

void SocketLook::lookAll() {
  looks_.clear();
  for (const Connection* c : connections_) looks_.push_back({c->socket(), !c->connected});
  const bool looked = !looks_.empty() && platform::lookAtSockets(looks_);
  for (std::size_t i = 0; looked && i < looks_.size(); ++i) {
    // A connection let go of earlier in this walk is not given back to be
    // reused before the loop's next turn, so `c` is still the one looked at.
    Connection& c = *connections_[i];
    if (c.user == nullptr) continue;
    const platform::SocketLook& l = looks_[i];
    if (l.failed) {
      c.user->failed();
    } else if (l.ready && !c.connected) {
      c.connected = true;
      c.user->connected();
    } else if (l.ready) {
      readWaiting(c);
    }
  }
  connections_.clear();
}

}  // namespace zulproxy::net
