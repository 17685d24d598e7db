#pragma once

// Socket calls the probe loop makes beside libuv: non-blocking reads and
// sends, and a look at many sockets at once.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zulproxy::platform {

/// A socket as the system names it (a descriptor, or a Winsock SOCKET).
using SocketHandle = std::intptr_t;

/// Reads what has already arrived on `socket` into `buffer`, without
/// waiting: the number of bytes read, 0 at the end of the stream, -1 when
/// nothing is there yet, -2 on an error.
long receiveNow(SocketHandle socket, char* buffer, std::size_t size);

/// Sends what it can of `data` on a connected socket at once, without
/// waiting: the number of bytes sent, or -1 on an error.
long sendNow(SocketHandle socket, const char* data, std::size_t size);

/// One socket to look at, and what was found.
struct SocketLook {
  SocketHandle socket = 0;
  bool connecting = false;  ///< asks whether its connection is made, not for bytes
  bool ready = false;       ///< connected; or bytes, or the end of the stream, to read
  bool failed = false;      ///< its connection failed
};

/// Looks at every socket of `looks` at once, without waiting; false when
/// the system refused.
bool lookAtSockets(std::span<SocketLook> looks);

/// Whether the event loop can learn of arrived bytes long after they reached
/// a socket, so that a probe reads its socket itself before its deadline
/// ends it. On Windows completions come in bounded batches per loop turn,
/// and under wine each passes the wineserver, late whenever it is busy.
bool completionsLag();

}  // namespace zulproxy::platform
