#pragma once

// Socket calls the probe loop makes beside libuv: non-blocking reads and
// sends, and a look at many sockets at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "state/result.hpp"

namespace zulproxy::platform {

/// A socket as the system names it (a descriptor, or a Winsock SOCKET).
using SocketHandle = std::intptr_t;

/// What a call that does not wait moved: a number of bytes, or nothing
/// when the socket had nothing to give or no room to take yet.
using SocketBytes = std::optional<std::size_t>;

/// Reads what has already arrived on `socket` into `buffer`, without
/// waiting: the number of bytes read (0 at the end of the stream), nothing
/// when no byte is there yet, or the system's reason for a failure.
Result<SocketBytes> receiveNow(SocketHandle socket, char* buffer, std::size_t size);

/// Sends what it can of `data` on a connected socket at once, without
/// waiting: the number of bytes sent, nothing when the socket's buffer is
/// full, or the system's reason for a failure.
Result<SocketBytes> sendNow(SocketHandle socket, const char* data, std::size_t size);

/// One socket to look at, and what was found.
struct SocketLook {
  SocketHandle socket = 0;
  bool connecting = false;  ///< asks whether its connection is made, not for bytes
  bool ready = false;       ///< connected; or bytes, or the end of the stream, to read
  bool failed = false;      ///< its connection failed
};

/// Looks at every socket of `looks` at once, without waiting, or gives the
/// system's reason for refusing.
Result<void> lookAtSockets(std::span<SocketLook> looks);

/// Sets what `l` found from what the look saw of its socket: any event, an
/// error or hang-up among them, and, asked only of a socket still
/// connecting that saw one, its pending error (`pendingError()`, 0 for none).
template <class PendingError>
void settleLook(SocketLook& l, bool anyEvent, bool errorOrHangUp, PendingError pendingError) {
  l.ready = l.failed = false;
  if (!anyEvent) return;
  if (!l.connecting) {
    l.ready = true;
    return;
  }
  l.failed = pendingError() != 0 || errorOrHangUp;
  l.ready = !l.failed;
}

/// Whether the event loop can learn of arrived bytes long after they reached
/// a socket, so that a probe reads its socket itself before its deadline
/// ends it. On Windows completions come in bounded batches per loop turn,
/// and under wine each passes the wineserver, late whenever it is busy.
bool completionsLag();

/// The probe slots one event loop keeps before the checking stage spreads
/// them over more loops, one per hardware thread at most. Each loop wakes
/// for its own events, so fewer loops cost less; where every socket call
/// waits on another process (the wineserver), more loops overlap those waits.
std::size_t slotsPerLoop();

}  // namespace zulproxy::platform
