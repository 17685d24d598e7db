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
    if (ok()) refused_ = curl_easy_setopt(easy_, option, value);
  }
  /// For an option not every TLS back end knows: a refusal is no failure.
  template <class Value>
  void setIfKnown(CURLoption option, Value value) {
    if (ok()) curl_easy_setopt(easy_, option, value);
  }
  /// Whether every option was taken.
  bool ok() const { return refused_ == CURLE_OK; }
  /// libcurl's words for the refusal; "No error" while `ok`.
  const char* reason() const { return curl_easy_strerror(refused_); }

 private:
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
};

}  // namespace zulproxy::net
