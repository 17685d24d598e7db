#include <sys/socket.h>

#include <cerrno>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

bool completionsLag() { return false; }

}  // namespace zulproxy::platform
