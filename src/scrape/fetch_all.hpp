#pragma once

// Downloading every source list at once, on one event loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zulproxy {

/// How every download of one `fetchAll` call is made.
struct FetchSettings {
  /// Bounds each whole request: resolution, connection, TLS, redirects, body.
  std::chrono::milliseconds timeLimit{30000};
  /// Certificate authorities to trust; empty means the system's store.
  std::string caFile;
  /// A download whose decoded body grows past this many bytes fails.
  std::size_t maxDecoded = std::size_t{1} << 30;
};

/// What `fetchAll` hands over of each download.
struct FetchSink {
  /// The next decoded piece of download `index`'s body; false fails the
  /// download.
  std::function<bool(std::size_t index, std::string_view piece)> onPiece;
  /// Download `index` has ended: `whole` when its body arrived to its end,
  /// whatever its status code. Called once per URL.
  std::function<void(std::size_t index, bool whole)> onEnd;
};

/// Downloads every URL at once on one event loop in the calling thread
/// (GET, HTTP/1.1, direct connections, verified TLS, gzip offered and
/// decoded, up to 10 requests per redirect chain), handing each body to
/// `sink` piece by piece as it arrives, never held whole. Returns when
/// every download has ended.
void fetchAll(const std::vector<std::string>& urls, const FetchSettings& settings,
              const FetchSink& sink);

}  // namespace zulproxy
