#include <winsock2.h>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

bool setAbortiveClose(SocketHandle socket) {
  const linger abortive{1, 0};
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                      reinterpret_cast<const char*>(&abortive), sizeof abortive) == 0;
}

// Windows has no readiness object that libuv could wait on besides its own
// poller, so each socket is watched by the loop itself there.
ReadySet::ReadySet() = default;
ReadySet::~ReadySet() = default;
bool ReadySet::watch(SocketHandle, bool, bool, void*, bool) { return false; }
void ReadySet::forget(SocketHandle) {}
int ReadySet::ready(Event*, int) { return 0; }

}  // namespace zulproxy::platform
