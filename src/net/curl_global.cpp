// libcurl's process-wide initialisation, done once.

#include "net/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace zulproxy::net {

// curl_global_init is not thread-safe in this libcurl, and the probe loops
// start from several threads.
Result<void> initCurl() {
  static std::once_flag once;
  static CURLcode started = CURLE_OK;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (started != CURLE_OK) {
    return Failure{std::string("libcurl cannot start: ") + curl_easy_strerror(started)};
  }
  return {};
}

}  // namespace zulproxy::net
