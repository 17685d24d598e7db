// Socket calls on Windows: Winsock recv/send on libuv's non-blocking
// sockets, WSAPoll.

#include <winsock2.h>

#include <vector>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  // libuv keeps its sockets non-blocking.
  const int n = ::recv(static_cast<SOCKET>(socket), buffer,
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long sendNow(SocketHandle socket, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), data,
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool lookAtSockets(std::span<SocketLook> looks) {
  // Kept from call to call, per thread: a look allocates nothing once grown.
  thread_local std::vector<WSAPOLLFD> fds;
  fds.resize(looks.size());
  for (std::size_t i = 0; i < looks.size(); ++i) {
    fds[i] = {static_cast<SOCKET>(looks[i].socket),
              static_cast<SHORT>(looks[i].connecting ? POLLWRNORM : POLLRDNORM), 0};
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    SocketLook& l = looks[i];
    const SHORT got = fds[i].revents;
    l.ready = l.failed = false;
    if (got == 0) continue;
    if (!l.connecting) {
      l.ready = true;
      continue;
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
        0) {
      error = ::WSAGetLastError();
    }
    l.failed = error != 0 || (got & (POLLERR | POLLHUP)) != 0;
    l.ready = !l.failed;
  }
  return true;
}

bool completionsLag() { return true; }

}  // namespace zulproxy::platform
