#pragma once

// An HTTP/1.1 response as the test peers send it. Header only and free of
// platform headers: the Windows tests and the socket-free tests include it.

#include <cstddef>
#include <string>
#include <string_view>

#include "echo_body.hpp"

namespace zulproxy::testing {

/// An HTTP/1.1 response with Content-Length and "Connection: close".
inline std::string httpResponse(int status, std::string_view reason, std::string_view body,
                                std::string_view extraHeaders = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

/// The echo answer for 127.0.0.1 with its body in two chunks, the first
/// with an extension, and a trailer field after the last chunk.
inline std::string chunkedEcho() {
  const std::string body = echoBody("127.0.0.1");
  const std::size_t half = body.size() / 2;
  auto hex = [](std::size_t n) {
    std::string text;
    do {
      text.insert(text.begin(), "0123456789abcdef"[n % 16]);
      n /= 16;
    } while (n > 0);
    return text;
  };
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + hex(half) +
         ";part=1\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" +
         body.substr(half) + "\r\n0\r\nX-Checked: yes\r\n\r\n";
}

/// The echo answer for 127.0.0.1 with a head of `size` bytes, blank line
/// included, padded with a header field.
inline std::string echoWithHeadOf(std::size_t size) {
  const std::string body = echoBody("127.0.0.1");
  const std::size_t bare = httpResponse(200, "OK", body, "X-Pad: \r\n").size() - body.size();
  return httpResponse(200, "OK", body, "X-Pad: " + std::string(size - bare, 'p') + "\r\n");
}

}  // namespace zulproxy::testing
