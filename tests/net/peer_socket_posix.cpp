/*
 * Implements blocking IPv4 sockets on plain descriptors, widened to Handle on return and narrowed
 * to int for each system call. Errors are folded into kNone, false or -1, so callers branch on the
 * result alone. Waiting in waitReadable before a receive or an accept lets a closed stop pair wake
 * a thread that would otherwise block.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/peer_socket.hpp"

namespace zulproxy::testing::sock {

Handle listenOn(std::uint16_t port, bool anyAddress, std::uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  // Lets a fixed port be bound again while connections of an earlier listener linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname comes last and overwrites addr, so a request for port 0 yields the port the system
  // picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNone;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

Handle acceptOne(Handle listener) {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A signal, or a client that gave up before being accepted, says nothing against the listener,
    // so the wait goes on.
    if (errno != EINTR && errno != ECONNABORTED) return kNone;
  }
}

bool stopPair(Handle pair[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

int waitReadable(Handle s, Handle stop, int ms) {
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(s), POLLIN, 0}, {static_cast<int>(stop), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    // The stop handle is tested first and wins when both are ready. Any revents bit counts,
    // because a closed write end shows up as POLLHUP, which poll reports unasked.
    if (n < 0 || fds[1].revents != 0) return -1;
    return n == 0 ? 0 : 1;
  }
}

long receiveSome(Handle s, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

long sendSome(Handle s, const char* data, std::size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which ends the
    // process by default. The count may be below size, so the caller sends the rest.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

void setNoDelay(Handle s) {
  const int on = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setAbortiveClose(Handle s) {
  // Linger on with zero seconds: close drops unsent data and resets the connection.
  const linger abortive{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// A client that has gone needs no end of stream.
void shutdownSend(Handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void closeSocket(Handle s) { ::close(static_cast<int>(s)); }

std::string remoteAddress(Handle s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

Handle udpOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNone;
  }
  return fd;
}

long receiveFrom(Handle s, char* buffer, std::size_t size, std::string& from) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const ssize_t n =
      ::recvfrom(static_cast<int>(s), buffer, size, 0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (n < 0) return -1;
  // Keeps only the len bytes the system filled in, 16 for an IPv4 sender, because sendTo passes
  // the string's size as the address length.
  from.assign(reinterpret_cast<const char*>(&addr), len);
  return static_cast<long>(n);
}

void sendTo(Handle s, const std::string& data, const std::string& to) {
  // A datagram that cannot go is a lost answer, which a resolver retries.
  ::sendto(static_cast<int>(s), data.data(), data.size(), 0,
           reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
}

}  // namespace zulproxy::testing::sock
