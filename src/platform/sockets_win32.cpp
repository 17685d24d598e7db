// Socket calls on Windows: Winsock recv/send on libuv's non-blocking
// sockets, WSAPoll.

#include <winsock2.h>

#include <vector>

#include "platform/sockets.hpp"
#include "platform/system_message_win32.hpp"

namespace zulproxy::platform {

namespace {

int clamped(std::size_t size) { return static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size); }

// What a recv or send on a non-blocking socket returned, in the one form
// both use.
Result<SocketBytes> moved(int n) {
  if (n >= 0) return SocketBytes(static_cast<std::size_t>(n));
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return SocketBytes();
  return Failure{systemMessage(static_cast<unsigned long>(error))};
}

}  // namespace

// libuv keeps its sockets non-blocking.
Result<SocketBytes> receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  return moved(::recv(static_cast<SOCKET>(socket), buffer, clamped(size), 0));
}

Result<SocketBytes> sendNow(SocketHandle socket, const char* data, std::size_t size) {
  return moved(::send(static_cast<SOCKET>(socket), data, clamped(size), 0));
}

Result<void> lookAtSockets(std::span<SocketLook> looks) {
  // Kept from call to call, per thread: a look allocates nothing once grown.
  thread_local std::vector<WSAPOLLFD> fds;
  fds.resize(looks.size());
  for (std::size_t i = 0; i < looks.size(); ++i) {
    fds[i] = {static_cast<SOCKET>(looks[i].socket),
              static_cast<SHORT>(looks[i].connecting ? POLLWRNORM : POLLRDNORM), 0};
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) == SOCKET_ERROR) {
    return Failure{systemMessage(static_cast<unsigned long>(::WSAGetLastError()))};
  }
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const SHORT got = fds[i].revents;
    settleLook(looks[i], got != 0, (got & (POLLERR | POLLHUP)) != 0, [&] {
      int error = 0;
      int length = sizeof error;
      const bool asked = ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR,
                                      reinterpret_cast<char*>(&error), &length) == 0;
      return asked ? error : ::WSAGetLastError();
    });
  }
  return {};
}

bool completionsLag() { return true; }

// Measured under wine at 2,000 slots on eight hardware threads: loops of a
// thousand slots fall behind on their round trips to the wineserver (3.9
// times the FIFO schedule), seven loops of 286 keep to 1.8 but crowd the
// one wineserver until a slow proxy's answer comes too late (one to seven
// working proxies counted dead in some runs), and four loops of 500 took
// 2.0 to 2.4 times with none counted dead.
std::size_t slotsPerLoop() { return 500; }

}  // namespace zulproxy::platform
