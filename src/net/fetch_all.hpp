#pragma once

// Downloading every source list at once, on one event loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zulproxy::net {

/// How every download of one `fetchAll` call is made.
struct FetchSettings {
  /// Bounds each whole request: resolution, connection, TLS, redirects, body.
  std::chrono::milliseconds timeLimit{30000};
  /// Certificate authorities to trust; empty means the system's store.
  std::string caFile;
  /// A body that grows past this is dropped like a failed download.
  std::size_t maxBody = std::size_t{64} << 20;
};

/// Downloads every URL at once on one event loop in the calling thread
/// (GET, HTTP/1.1, direct connections, verified TLS, gzip offered and
/// decoded, up to 10 requests per redirect chain) and calls
/// `onBody(index, body)` for each download that completed whole, whatever
/// its status code, in the order they complete. Failures are dropped
/// silently. Returns when every download has ended.
void fetchAll(const std::vector<std::string>& urls, const FetchSettings& settings,
              const std::function<void(std::size_t index, std::string_view body)>& onBody);

}  // namespace zulproxy::net
