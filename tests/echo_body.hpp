#pragma once

// The echo endpoint's answer body, as httpbin.org shapes it, for the test
// peers and the bench's farm alike. Header only and free of platform
// headers: the Windows tests include it too.

#include <string>
#include <string_view>

namespace zulproxy::testing {

/// The JSON body of GET /ip for a client seen as `origin`.
inline std::string echoBody(std::string_view origin) {
  return "{\n  \"origin\": \"" + std::string(origin) + "\"\n}\n";
}

}  // namespace zulproxy::testing
