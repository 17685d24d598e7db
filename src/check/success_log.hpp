#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file.hpp"

namespace zulproxy {

/// `success.txt` with its one writer: a thread that writes each queued line
/// whole and forces it to disk, in the order queued, so the caller never
/// waits on the disk.
class SuccessLog {
 public:
  /// The log, emptied; nothing with `error` set when it cannot be created.
  static std::unique_ptr<SuccessLog> open(const std::filesystem::path& path, std::string& error);

  explicit SuccessLog(platform::OutputFile file);
  /// Writes what is still queued, then closes the file.
  ~SuccessLog();
  SuccessLog(const SuccessLog&) = delete;
  SuccessLog& operator=(const SuccessLog&) = delete;

  /// Queues `line`; `written` runs on the writer thread once the line is on
  /// disk (or once writing it failed, which is not reported).
  void append(std::string line, std::function<void()> written);
  /// Returns when every queued line is written and its `written` has returned.
  void drain();

 private:
  struct Entry {
    std::string line;
    std::function<void()> written;
  };
  void writeLoop();

  platform::OutputFile file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace zulproxy
