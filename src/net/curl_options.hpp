#pragma once

// Options of one libcurl transfer, set the one way every transfer of the
// program sets them: the first option refused fails the whole set-up.

#include <curl/curl.h>

namespace zulproxy::net {

/// Sets options on one easy handle. Once an option is refused the rest are
/// not tried, and `ok()` stays false.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    ok_ = ok_ && curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }
  /// For an option not every TLS back end knows: a refusal is no failure.
  template <class Value>
  void setIfKnown(CURLoption option, Value value) {
    if (ok_) curl_easy_setopt(easy_, option, value);
  }
  /// Whether every option was taken.
  bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

}  // namespace zulproxy::net
