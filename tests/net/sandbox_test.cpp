// The integration tests rely on the sandbox they run in; these checks say
// early and plainly when it is not what they expect.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

namespace zulproxy {
namespace {

std::string resolveV4(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, "80", &hints, &res) != 0 || res == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

TEST(Sandbox, TestHostsPointAtLoopback) {
  for (const char* host : {"httpbin.org", "lists.test", "mirror.test"}) {
    EXPECT_EQ(resolveV4(host), "127.0.0.1") << host;
  }
}

}  // namespace
}  // namespace zulproxy
