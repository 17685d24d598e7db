#include <winsock2.h>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

SocketHandle openSocket(int family, int type, int protocol) {
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

bool closeSocket(SocketHandle socket) { return ::closesocket(static_cast<SOCKET>(socket)) == 0; }

bool setAbortiveClose(SocketHandle socket) {
  const linger abortive{1, 0};
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                      reinterpret_cast<const char*>(&abortive), sizeof abortive) == 0;
}

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  // libuv keeps its sockets non-blocking.
  const int n = ::recv(static_cast<SOCKET>(socket), buffer,
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

bool completionsLag() { return true; }

// Windows has no readiness object that libuv could wait on besides its own
// poller, so each socket is watched by the loop itself there.
ReadySet::ReadySet() = default;
ReadySet::~ReadySet() = default;
bool ReadySet::watch(SocketHandle, bool, bool, void*, bool) { return false; }
void ReadySet::forget(SocketHandle) {}
int ReadySet::ready(Event*, int) { return 0; }

}  // namespace zulproxy::platform
