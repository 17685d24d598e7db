// Socket calls on POSIX: recv/send with MSG_DONTWAIT, poll.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

namespace {

// What a recv or send that does not wait returned, in the one form both use.
Result<SocketBytes> moved(ssize_t n) {
  if (n >= 0) return SocketBytes(static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketBytes();
  return Failure{std::strerror(errno)};
}

}  // namespace

Result<SocketBytes> receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  return moved(::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT));
}

Result<SocketBytes> sendNow(SocketHandle socket, const char* data, std::size_t size) {
  return moved(::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

Result<void> lookAtSockets(std::span<SocketLook> looks) {
  // Kept from call to call, per thread: a look allocates nothing once grown.
  thread_local std::vector<pollfd> fds;
  fds.resize(looks.size());
  for (std::size_t i = 0; i < looks.size(); ++i) {
    fds[i] = {static_cast<int>(looks[i].socket),
              static_cast<short>(looks[i].connecting ? POLLOUT : POLLIN), 0};
  }
  if (::poll(fds.data(), fds.size(), 0) < 0) return Failure{std::strerror(errno)};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const short got = fds[i].revents;
    settleLook(looks[i], got != 0, (got & (POLLERR | POLLHUP)) != 0, [&] {
      int error = 0;
      socklen_t length = sizeof error;
      return ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ? errno : error;
    });
  }
  return {};
}

bool completionsLag() { return false; }

// One loop keeps up with a thousand slots; spread thinner, each loop wakes
// for fewer events at a time, and the stage pays for every wake-up.
std::size_t slotsPerLoop() { return 1000; }

}  // namespace zulproxy::platform
