#pragma once

#include <string>

#include "net/peers.hpp"

namespace zulproxy::testing {

/// An HTTP proxy that answers each request itself with `response`, one
/// request per connection.
Peer::Handler answeringProxy(std::string response);

/// An HTTP proxy that answers as the echo endpoint would have, one request
/// per connection.
Peer::Handler echoingProxy();

/// An HTTP proxy that keeps each connection open and answers every request
/// on it with the echo answer, as long as the client sends requests.
Peer::Handler keepAliveProxy();

/// A SOCKS5 proxy (RFC 1928) that answers the greeting with `method` and the
/// CONNECT with `reply`, then runs `serve` on the tunnel itself (by default
/// the echo endpoint).
Peer::Handler socks5Proxy(unsigned char method = 0x00, unsigned char reply = 0x00,
                          Peer::Handler serve = serveEcho);

/// A SOCKS5 proxy that sends its choice of method and its grant of the
/// CONNECT in one write, right after the greeting and before the CONNECT
/// arrives, then serves the echo endpoint.
Peer::Handler eagerSocks5Proxy();

/// An HTTP proxy that sends the echo answer as soon as it accepts, then
/// waits for the request and closes.
Peer::Handler answerFirstProxy();

/// A SOCKS4 proxy that speaks nothing else: it drops a connection whose
/// first byte is not 4, grants the CONNECT, then runs `serve` on the tunnel
/// (by default the echo endpoint).
Peer::Handler socks4OnlyProxy(Peer::Handler serve = serveEcho);

/// An HTTP proxy that answers /ip and /hop/k of the echo host with
/// redirects, `hops` of them, before the echo answer.
Peer::Handler redirectingProxy(int hops);

/// `inner`, with every write of it going out one byte at a time, `pause`
/// apart.
Peer::Handler inPieces(Peer::Handler inner, std::chrono::milliseconds pause = 2ms);

/// A peer that accepts and then says nothing until the client leaves.
Peer::Handler silentPeer();

}  // namespace zulproxy::testing
