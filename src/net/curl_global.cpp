// libcurl's process-wide initialisation, done once.

#include "net/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace zulproxy::net {

// curl_global_init is not thread-safe in this libcurl, and the probe loops
// start from several threads.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace zulproxy::net
