// Socket calls on POSIX: recv/send with MSG_DONTWAIT, poll.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

long sendNow(SocketHandle socket, const char* data, std::size_t size) {
  const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool lookAtSockets(std::span<SocketLook> looks) {
  // Kept from call to call, per thread: a look allocates nothing once grown.
  thread_local std::vector<pollfd> fds;
  fds.resize(looks.size());
  for (std::size_t i = 0; i < looks.size(); ++i) {
    fds[i] = {static_cast<int>(looks[i].socket),
              static_cast<short>(looks[i].connecting ? POLLOUT : POLLIN), 0};
  }
  if (::poll(fds.data(), fds.size(), 0) < 0) return false;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    SocketLook& l = looks[i];
    const short got = fds[i].revents;
    l.ready = l.failed = false;
    if (got == 0) continue;
    if (!l.connecting) {
      l.ready = true;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    l.failed = error != 0 || (got & (POLLERR | POLLHUP)) != 0;
    l.ready = !l.failed;
  }
  return true;
}

bool completionsLag() { return false; }

}  // namespace zulproxy::platform
