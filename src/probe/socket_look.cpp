// The probe loop's own look at its sockets, beside what libuv reports.

#include "probe/socket_look.hpp"

namespace zulproxy::probe {

void readWaiting(Connection& c) {
  if (!c.connected) return;
  const platform::SocketHandle socket = c.socket();
  while (c.user != nullptr) {
    const std::span<char> room = c.user->room();
    if (room.empty()) return;
    const auto got = platform::receiveNow(socket, room.data(), room.size());
    // Nothing yet, or a failed read: what did arrive decides, and the
    // loop's own completions or the deadline end the probe otherwise.
    if (!got || !got->has_value()) return;
    if (**got == 0) return c.user->ended();
    c.user->arrived(**got);
  }
}

void SocketLook::lookAll() {
  looks_.clear();
  for (const Connection* c : connections_) looks_.push_back({c->socket(), !c->connected});
  // A refused look changes nothing: the loop's own completions and the
  // deadlines still move every probe on.
  const bool looked = !looks_.empty() && platform::lookAtSockets(looks_).ok();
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

}  // namespace zulproxy::probe
