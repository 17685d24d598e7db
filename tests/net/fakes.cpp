/*
 * Scripts the proxy side of a connection, one handler for each behaviour a client may meet. A
 * handler reads up to a boundary of the protocol, writes its canned reply, and then returns or
 * passes the same connection to an inner handler, which sees only what follows the handshake. A
 * read that falls short ends the handler without a further reply.
 */
#include "net/fakes.hpp"

#include <cstdlib>

#include "test_time.hpp"

namespace zulproxy::testing {

Peer::Handler answeringProxy(std::string response) {
  return [response](PeerConnection& c) {
    std::string head;
    if (c.readUntil("\r\n\r\n", head)) c.write(response);
  };
}

Peer::Handler echoingProxy() {
  return [](PeerConnection& c) { serveEcho(c); };
}

Peer::Handler keepAliveProxy() {
  return [](PeerConnection& c) {
    // Each request, the first too, may come as late as a busy machine makes
    // it: the default wait is ample; the client's close ends it sooner.
    for (int i = 0; i < 20; ++i) {
      std::string head;
      if (!c.readUntil("\r\n\r\n", head)) return;
      const std::string body = echoBody(c.remoteAddress());
      // Content-Length tells the client where the body ends, because the connection stays open for
      // its next request.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: keep-alive\r\n\r\n" + body);
    }
  };
}

Peer::Handler socks5Proxy(unsigned char method, unsigned char reply, Peer::Handler serve) {
  return [method, reply, serve](PeerConnection& c) {
    std::string in;
    // The greeting's second byte counts the methods offered: after 05 02, two more bytes are read.
    if (!c.readExact(2, in) || !c.readExact(static_cast<unsigned char>(in[1]), in)) return;
    c.write(std::string{'\x05', static_cast<char>(method)});
    // 0xFF means that no offered method is acceptable, so no CONNECT follows and the client is
    // given time to close.
    if (method == 0xFF) {
      c.waitForClose(2s);
      return;
    }
    std::string request;
    if (!c.readExact(4, request)) return;
    const auto type = static_cast<unsigned char>(request[3]);
    // What remains is the address and a two-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6. Zero means
    // a name, sized below, or an unknown type, which ends the handler.
    std::size_t rest = type == 0x01 ? 6 : type == 0x04 ? 18 : 0;
    if (type == 0x03) {
      if (!c.readExact(1, request)) return;
      // A name of 11 bytes leaves 13 to read, with the port.
      rest = static_cast<unsigned char>(request.back()) + 2u;
    }
    if (rest == 0 || !c.readExact(rest, request)) return;
    c.write(std::string{'\x05', static_cast<char>(reply), '\x00', '\x01', '\x7f', '\x00', '\x00',
                        '\x01', '\x00', '\x50'});
    if (reply != 0x00) {
      c.waitForClose(2s);
      return;
    }
    serve(c);
  };
}

Peer::Handler eagerSocks5Proxy() {
  return [](PeerConnection& c) {
    std::string in;
    if (!c.readExact(2, in) || !c.readExact(static_cast<unsigned char>(in[1]), in)) return;
    c.write(std::string{'\x05', '\x00', '\x05', '\x00', '\x00', '\x01', '\x7f', '\x00', '\x00',
                        '\x01', '\x00', '\x50'});
    // The CONNECT for the name: 5 bytes up to its length, the name, a port.
    std::string request;
    if (!c.readExact(5, request) ||
        !c.readExact(static_cast<unsigned char>(request[4]) + 2u, request)) {
      return;
    }
    serveEcho(c);
  };
}

Peer::Handler answerFirstProxy() {
  return [](PeerConnection& c) {
    c.write(
        httpResponse(200, "OK", echoBody(c.remoteAddress()), "Content-Type: application/json\r\n"));
    std::string head;
    c.readUntil("\r\n\r\n", head);
  };
}

Peer::Handler socks4OnlyProxy(Peer::Handler serve) {
  return [serve](PeerConnection& c) {
    std::string in;
    if (!c.readExact(1, in) || in[0] != '\x04') return;
    // Seven bytes hold the command, port and address; the user id then runs up to a zero byte. The
    // explicit length keeps that zero in the view, which would otherwise be empty.
    if (!c.readExact(7, in) || !c.readUntil(std::string_view("\0", 1), in)) return;
    c.write(std::string{'\x00', '\x5a', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'});
    serve(c);
  };
}

Peer::Handler redirectingProxy(int hops) {
  return [hops](PeerConnection& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", head)) return;
    const std::string line = requestLine(head);
    const std::string prefix = "GET http://httpbin.org/hop/";
    // With two hops, /ip counts as 0 and leads to /hop/1, then /hop/2, where the echo answer is
    // sent.
    const int done = line.starts_with(prefix) ? std::atoi(line.c_str() + prefix.size()) : 0;
    if (done < hops) {
      c.write(
          httpResponse(302, "Found", "",
                       "Location: http://httpbin.org/hop/" + std::to_string(done + 1) + "\r\n"));
    } else {
      c.write(httpResponse(200, "OK", echoBody("127.0.0.1")));
    }
  };
}

Peer::Handler inPieces(Peer::Handler inner, std::chrono::milliseconds pause) {
  return [inner, pause](PeerConnection& c) {
    // Set before the inner handler runs, so that its first write is split too.
    c.writeInPieces(1, pause);
    inner(c);
  };
}

Peer::Handler silentPeer() {
  return [](PeerConnection& c) { c.waitForClose(kSilentHold); };
}

}  // namespace zulproxy::testing
