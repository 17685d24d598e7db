#pragma once

// The rest of a probe's redirect chain once a Location leads to https:
// libcurl speaks TLS, with standard certificate verification, through the
// same proxy, on the probe loop's own libuv loop. Only that path uses it.

#include <uv.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/result.hpp"

namespace zulproxy::probe {

/// One chain's result.
struct ChainResult {
  bool completed = false;  ///< the final response came whole, within the limits
  long status = 0;
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> headEnd;  ///< the final head's arrival
};

/// Chains in flight on one loop. Every method runs on the loop's thread.
class CurlChains {
 public:
  using Done = std::function<void(ChainResult&)>;
  struct Chain;

  explicit CurlChains(uv_loop_t* loop);
  ~CurlChains();
  CurlChains(const CurlChains&) = delete;
  CurlChains& operator=(const CurlChains&) = delete;

  /// Fetches `url` through `proxy` (a libcurl proxy URL), sending at most
  /// `requests` requests and giving up after `timeLeft`, with the
  /// authorities of `caFile` (the system's when empty); `done` runs on the
  /// loop later, never from inside this call. Or why the transfer could
  /// not be set up, and then `done` never runs.
  Result<Chain*> start(const std::string& url, const std::string& proxy, long requests,
                       std::chrono::milliseconds timeLeft, const std::string& caFile, Done done);
  /// Ends `chain` at once; its `done` never runs.
  void cancel(Chain* chain);
  /// Ends every chain and closes the loop's handles of this object; the loop
  /// must then run until they are closed, before this object goes.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zulproxy::probe
