#pragma once

// success.txt, written while the checking stage runs: one line per working
// proxy, on disk before the probe slot that found it goes on.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "state/proxy_info.hpp"
#include "state/result.hpp"

namespace zulproxy {

/// `success.txt` with its one writer: a thread that writes each queued line
/// whole and on to disk, in the order queued, so the caller never waits on
/// the disk.
class SuccessLog {
 public:
  /// The log, emptied, or the reason it cannot be created.
  static Result<std::unique_ptr<SuccessLog>> open(const std::filesystem::path& path);

  explicit SuccessLog(platform::OutputFile file);
  /// Writes what is still queued, then closes the file.
  ~SuccessLog();
  SuccessLog(const SuccessLog&) = delete;
  SuccessLog& operator=(const SuccessLog&) = delete;

  /// Queues the line of `p` (`appendProxyLine`); `written` runs on
  /// the writer thread once the line is on disk (or once writing it failed,
  /// which is not reported).
  void append(const ProxyInfo& p, std::function<void()> written);
  /// Returns when every queued line is written and its `written` has returned.
  void drain();

 private:
  // The lines queued and their callbacks, in the order queued. Swapped with
  // the writer's own pair, so both keep their storage from batch to batch.
  struct Queue {
    std::string lines;
    std::vector<std::function<void()>> written;
    bool empty() const { return lines.empty(); }
  };
  void writeLoop();

  platform::OutputFile file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Queue queue_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace zulproxy
