#pragma once

// success.txt, written while the checking stage runs: one line per working
// proxy, on disk before the probe slot that found it goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "state/proxy_info.hpp"
#include "state/result.hpp"

namespace zulproxy {

/// `success.txt` with its one writer: a thread that writes each queued line
/// whole and on to disk, in the order queued, so the caller never waits on
/// the disk. The file only ever holds whole lines: after a failed write it
/// is cut back to its last whole line, and the lines that did not reach it
/// are tried again with the next batch, and once more at `close`.
class SuccessLog {
 public:
  /// The log, emptied, or the reason it cannot be created. `slots` is how
  /// many probes run at once, each waiting for its line's `written` before
  /// it goes on (see `append`).
  static Result<std::unique_ptr<SuccessLog>> open(const std::filesystem::path& path,
                                                  std::size_t slots = 1);

  explicit SuccessLog(platform::OutputFile file, std::size_t slots = 1);
  /// `close`, unless it was called; a caller that must hear the result calls it.
  ~SuccessLog();
  SuccessLog(const SuccessLog&) = delete;
  SuccessLog& operator=(const SuccessLog&) = delete;

  /// Queues the line of `p` (`appendProxyLine`); `written` runs on the
  /// writer thread once the line has been tried: on disk, or kept to be
  /// tried again when writing failed. Lines queued within `kGroupSpacing`
  /// of the last write go out together in the next, unless a sixteenth of
  /// the slots are waiting on them: with many slots one durable write then
  /// serves many lines, while a handful of slots never waits for others.
  void append(const ProxyInfo& p, std::function<void()> written);

  /// The least time from one write to the next while lines keep coming.
  static constexpr std::chrono::milliseconds kGroupSpacing{100};
  /// Returns when every queued line is tried and its `written` has returned.
  void drain();
  /// The platform's words for the first write that failed, the first time
  /// it is asked for after that failure; nothing otherwise.
  std::optional<std::string> takeFirstFailure();
  /// Writes what is queued, tries every line not yet in the file once more,
  /// and closes the file: success when the file holds every line appended,
  /// or the reason why it does not. Later calls give the same.
  Result<void> close();

 private:
  // The lines queued and their callbacks, in the order queued. Swapped with
  // the writer's own pair, so both keep their storage from batch to batch.
  struct Queue {
    std::string lines;
    std::vector<std::function<void()>> written;
    bool empty() const { return lines.empty(); }
  };
  bool groupFull() const { return queue_.written.size() >= groupLimit_; }
  void writeLoop();
  void writeLines(std::string_view lines);
  void noteFailure(const std::string& reason);

  platform::OutputFile file_;
  // Writer thread only (and `close`, once it has ended): the file's size up
  // to its last whole line, and the lines not yet in the file.
  std::uint64_t whole_ = 0;
  std::string unwritten_;
  std::string lastReason_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Queue queue_;
  // Lines queued that end the wait for more; `wake_` is told only when the
  // writer waits for the first line, or for more and there are enough.
  const std::size_t groupLimit_;
  enum class Waiting { kNo, kForLines, kForMore } waiting_ = Waiting::kNo;
  bool busy_ = false;
  bool closing_ = false;
  std::optional<std::string> firstFailure_;
  bool failureTaken_ = false;
  std::optional<Result<void>> closed_;
  std::thread writer_;
};

}  // namespace zulproxy
