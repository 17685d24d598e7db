#include <winsock2.h>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  // libuv keeps its sockets non-blocking.
  const int n = ::recv(static_cast<SOCKET>(socket), buffer,
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

bool completionsLag() { return true; }

}  // namespace zulproxy::platform
