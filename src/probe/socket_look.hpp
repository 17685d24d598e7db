#pragma once

// Where the event loop hears of its sockets late (Windows, and wine above
// all), the probe loop also looks at them itself: whether a connection is
// made, whether bytes have arrived. An answer that reached its socket in
// time then counts although the loop was not told of it in time.

#include <vector>

#include "platform/sockets.hpp"
#include "probe/connection.hpp"

namespace zulproxy::probe {

/// Reads what has already reached `c`'s socket into its user's room,
/// without waiting; stops when nothing more is there, the room is full, or
/// the user lets go of `c`.
void readWaiting(Connection& c);

/// Looks at many connections at once. Its lists keep their storage, so a
/// look allocates nothing once they have grown.
class SocketLook {
 public:
  /// Adds `c` to the next look.
  void add(Connection& c) { connections_.push_back(&c); }
  /// Looks at every connection added since the last look, and tells each
  /// one's user what was found: made, failed, or bytes to read (read here).
  void lookAll();

 private:
  std::vector<Connection*> connections_;
  std::vector<platform::SocketLook> looks_;
};

}  // namespace zulproxy::probe
