#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "net/peer_socket.hpp"

namespace zulproxy::testing::sock {

namespace {

// Winsock is started once for the whole process and never stopped: peers
// live until the end of a test, loops of the program start it too.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET raw(Handle s) { return static_cast<SOCKET>(s); }

int clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

Handle newSocket() {
  startWinsock();
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s);
}

}  // namespace

Handle listenOn(std::uint16_t port, bool anyAddress, std::uint16_t& bound) {
  // No SO_REUSEADDR: on Windows it lets a second socket take a port that is
  // in use, which is the opposite of what it means elsewhere.
  const Handle s = newSocket();
  if (s == kNone) return kNone;
  sockaddr_in addr = ipv4(anyAddress ? INADDR_ANY : INADDR_LOOPBACK, port);
  int len = sizeof addr;
  if (::bind(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(raw(s), SOMAXCONN) != 0 ||
      ::getsockname(raw(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(raw(s));
    return kNone;
  }
  bound = ntohs(addr.sin_port);
  return s;
}

Handle acceptOne(Handle listener) {
  const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s);
}

bool stopPair(Handle pair[2]) {
  // Winsock waits only on sockets, so the pipe is a loopback connection.
  std::uint16_t port = 0;
  const Handle listener = listenOn(0, false, port);
  if (listener == kNone) return false;
  const Handle out = newSocket();
  sockaddr_in addr = ipv4(INADDR_LOOPBACK, port);
  Handle in = kNone;
  if (out != kNone && ::connect(raw(out), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    in = acceptOne(listener);
  }
  ::closesocket(raw(listener));
  if (in == kNone) {
    if (out != kNone) ::closesocket(raw(out));
    return false;
  }
  pair[0] = in;
  pair[1] = out;
  return true;
}

int waitReadable(Handle s, Handle stop, int ms) {
  WSAPOLLFD fds[2] = {{raw(s), POLLRDNORM, 0}, {raw(stop), POLLRDNORM, 0}};
  const int n = ::WSAPoll(fds, 2, ms);
  if (n < 0 || fds[1].revents != 0) return -1;
  return n == 0 ? 0 : 1;
}

long receiveSome(Handle s, char* buffer, std::size_t size) {
  const int n = ::recv(raw(s), buffer, clamp(size), 0);
  return n < 0 ? -1 : n;
}

long sendSome(Handle s, const char* data, std::size_t size) {
  const int n = ::send(raw(s), data, clamp(size), 0);
  return n < 0 ? -1 : n;
}

void setNoDelay(Handle s) {
  const BOOL on = TRUE;
  ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setAbortiveClose(Handle s) {
  const linger abortive{1, 0};
  ::setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
}

// A client that has gone needs no end of stream.
void shutdownSend(Handle s) { ::shutdown(raw(s), SD_SEND); }

void closeSocket(Handle s) { ::closesocket(raw(s)); }

std::string remoteAddress(Handle s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getpeername(raw(s), reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

Handle udpOn(std::uint16_t port) {
  startWinsock();
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in addr = ipv4(INADDR_LOOPBACK, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNone;
  }
  return static_cast<Handle>(s);
}

long receiveFrom(Handle s, char* buffer, std::size_t size, std::string& from) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  const int n =
      ::recvfrom(raw(s), buffer, clamp(size), 0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (n < 0) return -1;
  from.assign(reinterpret_cast<const char*>(&addr), static_cast<std::size_t>(len));
  return n;
}

void sendTo(Handle s, const std::string& data, const std::string& to) {
  // A datagram that cannot go is a lost answer, which a resolver retries.
  ::sendto(raw(s), data.data(), clamp(data.size()), 0, reinterpret_cast<const sockaddr*>(to.data()),
           static_cast<int>(to.size()));
}

}  // namespace zulproxy::testing::sock
