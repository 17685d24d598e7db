#pragma once

// An HTTP/1.1 response as the test peers send it. Header only and free of
// platform headers: the Windows tests and the socket-free tests include it.

#include <string>
#include <string_view>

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

}  // namespace zulproxy::testing
