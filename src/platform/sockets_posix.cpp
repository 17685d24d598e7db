#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sockets.hpp"

namespace zulproxy::platform {

SocketHandle openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNoSocket : fd;
}

bool closeSocket(SocketHandle socket) { return ::close(static_cast<int>(socket)) == 0; }

bool setAbortiveClose(SocketHandle socket) {
  const linger abortive{1, 0};
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive,
                      sizeof abortive) == 0;
}

long receiveNow(SocketHandle socket, char* buffer, std::size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

bool completionsLag() { return false; }

ReadySet::ReadySet() : handle_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadySet::~ReadySet() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool ReadySet::watch(SocketHandle socket, bool readable, bool writable, void* tag, bool added) {
  if (handle_ < 0) return false;
  epoll_event ev{};
  ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  ev.data.ptr = tag;
  const int fd = static_cast<int>(socket);
  if (::epoll_ctl(static_cast<int>(handle_), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    return true;
  }
  // The set and the caller disagree (a descriptor closed and its number
  // reused, as libuv allows for): the other operation brings them together.
  if (errno != (added ? ENOENT : EEXIST)) return false;
  return ::epoll_ctl(static_cast<int>(handle_), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) ==
         0;
}

void ReadySet::forget(SocketHandle socket) {
  if (handle_ < 0) return;
  epoll_event unused{};
  ::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_DEL, static_cast<int>(socket), &unused);
}

int ReadySet::ready(Event* out, int max) {
  if (handle_ < 0 || max <= 0) return 0;
  constexpr int kBatch = 1024;
  epoll_event events[kBatch];
  const int n = ::epoll_wait(static_cast<int>(handle_), events, max < kBatch ? max : kBatch, 0);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = events[i].events;
    Event& o = out[i];
    o.tag = events[i].data.ptr;
    // As libuv reports them: an error alone; a hang-up as what was watched.
    o.error = (e & EPOLLERR) != 0;
    o.readable = !o.error && (e & (EPOLLIN | EPOLLHUP)) != 0;
    o.writable = !o.error && (e & (EPOLLOUT | EPOLLHUP)) != 0;
  }
  return n < 0 ? 0 : n;
}

}  // namespace zulproxy::platform
