#pragma once

// The few socket calls the test peers make, over POSIX sockets or Winsock
// (peer_socket_posix.cpp, peer_socket_win32.cpp), so the same peers serve
// the Linux tests and the Windows tests under wine. Every socket here is
// blocking and not inherited by child processes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zulproxy::testing::sock {

/// A socket as the system names it (a descriptor, or a Winsock SOCKET).
using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

/// A TCP socket listening on `port` (a free one when 0) of every local
/// address (`anyAddress`) or of 127.0.0.1 only; its port in `bound`.
/// `kNone` when the port cannot be had.
Handle listenOn(std::uint16_t port, bool anyAddress, std::uint16_t& bound);

/// The next connection of `listener`; `kNone` on an error.
Handle acceptOne(Handle listener);

/// Two connected sockets: once `pair[1]` is closed, `pair[0]` is readable
/// for good, which wakes every wait that watches it. False when the system
/// refused.
bool stopPair(Handle pair[2]);

/// Waits up to `ms` milliseconds until `s` is readable (data or its end) or
/// `stop` is: 1 for `s`, 0 when the time ran out, -1 for `stop` or an error.
int waitReadable(Handle s, Handle stop, int ms);

/// One receive: the bytes read, 0 at the end of the stream, -1 on an error.
long receiveSome(Handle s, char* buffer, std::size_t size);

/// One send, never raising a signal: the bytes sent, -1 when the peer has
/// gone.
long sendSome(Handle s, const char* data, std::size_t size);

/// Sends each write as soon as it is made (no Nagle delay).
void setNoDelay(Handle s);

/// Makes closing `s` send a reset.
void setAbortiveClose(Handle s);

/// Ends the sending side of `s`: the client reads the end of the stream
/// while the socket stays open.
void shutdownSend(Handle s);

void closeSocket(Handle s);

/// A UDP socket bound to 127.0.0.1:`port`; `kNone` when the port cannot be
/// had.
Handle udpOn(std::uint16_t port);

/// One datagram into `buffer`, its sender's address into `from` (as the
/// system's bytes, for `sendTo`): its size, or -1 on an error.
long receiveFrom(Handle s, char* buffer, std::size_t size, std::string& from);

/// Sends `data` as one datagram to `to`, an address `receiveFrom` gave.
void sendTo(Handle s, const std::string& data, const std::string& to);

/// The dotted IPv4 address of the other end of `s`.
std::string remoteAddress(Handle s);

}  // namespace zulproxy::testing::sock
