#pragma once

#include <cstddef>
#include <cstdint>

namespace zulproxy::platform {

/// A socket as the system names it (a descriptor, or a Winsock SOCKET).
using SocketHandle = std::intptr_t;

/// What `openSocket` returns when the system refused.
inline constexpr SocketHandle kNoSocket = -1;

/// A new socket of the given family, type and protocol that child processes
/// do not inherit; `kNoSocket` when the system refused.
SocketHandle openSocket(int family, int type, int protocol);

/// Closes `socket`; false when the system refused.
bool closeSocket(SocketHandle socket);

/// Makes closing `socket` abortive: the close sends a reset and leaves no
/// TIME_WAIT state behind. False when the system refused.
bool setAbortiveClose(SocketHandle socket);

/// Reads what has already arrived on `socket` into `buffer`, without
/// waiting: the number of bytes read, 0 at the end of the stream, -1 when
/// nothing is there yet, -2 on an error.
long receiveNow(SocketHandle socket, char* buffer, std::size_t size);

/// Whether the event loop can learn of arrived bytes long after they reached
/// a socket, so that a probe reads its socket itself before its deadline
/// ends it. On Windows completions come in bounded batches per loop turn,
/// and under wine each passes the wineserver, late whenever it is busy.
bool completionsLag();

/// Sockets watched together through one kernel object, which is itself
/// readable whenever one of them is ready (epoll). Where the system has no
/// such object, `valid` is false and every other call does nothing.
class ReadySet {
 public:
  /// What one ready socket reported, with the tag it was watched with.
  struct Event {
    void* tag = nullptr;
    bool readable = false;
    bool writable = false;
    bool error = false;  ///< a pending error; nothing else is reported then
  };

  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  /// Whether the set exists.
  bool valid() const { return handle_ >= 0; }
  /// The object to watch for readability.
  SocketHandle handle() const { return handle_; }
  /// Watches `socket` for `readable` and `writable` from now on, in place of
  /// what it was watched for; `added` tells whether it is in the set already.
  bool watch(SocketHandle socket, bool readable, bool writable, void* tag, bool added);
  /// Stops watching `socket`, which must still be open. Closing a socket
  /// takes it out of the set as well, unless a copy of its descriptor lives
  /// on elsewhere.
  void forget(SocketHandle socket);
  /// Up to `max` ready sockets, without waiting; their count.
  int ready(Event* out, int max);

 private:
  SocketHandle handle_ = -1;
};

}  // namespace zulproxy::platform
