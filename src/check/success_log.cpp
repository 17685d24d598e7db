// The success log's writer thread and its queue.

#include "check/success_log.hpp"

#include <algorithm>
#include <utility>

namespace zulproxy {

Result<std::unique_ptr<SuccessLog>> SuccessLog::open(const std::filesystem::path& path,
                                                     std::size_t slots) {
  auto file = platform::OutputFile::create(path, platform::OutputFile::Durability::kEachWrite);
  if (!file) return Failure{file.reason()};
  return std::make_unique<SuccessLog>(std::move(*file), slots);
}

SuccessLog::SuccessLog(platform::OutputFile file, std::size_t slots)
    : file_(std::move(file)),
      groupLimit_(std::max<std::size_t>(1, slots / 16)),
      writer_([this] { writeLoop(); }) {}

SuccessLog::~SuccessLog() {
  // The result is kept for a caller who asks; one who did not ask has no
  // one to tell.
  (void)close();
}

void SuccessLog::append(const ProxyInfo& p, std::function<void()> written) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    appendProxyLine(queue_.lines, p);
    queue_.written.push_back(std::move(written));
    // A writer waiting out the spacing is woken only when the group is
    // full: each wake-up is a switch of threads.
    wake = waiting_ == Waiting::kForLines || (waiting_ == Waiting::kForMore && groupFull());
  }
  if (wake) wake_.notify_one();
}

void SuccessLog::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::optional<std::string> SuccessLog::takeFirstFailure() {
  std::lock_guard lock(mutex_);
  if (!firstFailure_ || failureTaken_) return std::nullopt;
  failureTaken_ = true;
  return firstFailure_;
}

Result<void> SuccessLog::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return *closed_;
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
  // The writer has ended: this thread alone touches the file now.
  writeLines({});
  Result<void> result;
  if (!unwritten_.empty() || file_.size() != whole_) result = Failure{lastReason_};
  if (auto closed = file_.close(); !closed && result) result = closed;
  noteFailure(result.reason());
  std::lock_guard lock(mutex_);
  closed_ = result;
  return result;
}

void SuccessLog::noteFailure(const std::string& reason) {
  if (reason.empty()) return;
  lastReason_ = reason;
  std::lock_guard lock(mutex_);
  if (!firstFailure_) firstFailure_ = reason;
}

// Writes the lines left over from earlier tries, then `lines`. Whatever does
// not reach the file whole stays in `unwritten_` for the next try.
void SuccessLog::writeLines(std::string_view lines) {
  // A torn line that an earlier cut could not remove goes first.
  if (file_.size() != whole_) {
    if (auto cut = file_.cutTo(whole_); !cut) {
      unwritten_.append(lines);
      return noteFailure(cut.reason());
    }
  }
  // Without lines left over, the batch is written from the queue's storage.
  const bool leftovers = !unwritten_.empty();
  if (leftovers) {
    unwritten_.append(lines);
    lines = unwritten_;
  }
  if (lines.empty()) return;
  const auto wrote = file_.write(lines);
  const auto reached = static_cast<std::size_t>(file_.size() - whole_);
  if (wrote) {
    whole_ = file_.size();
    unwritten_.clear();
    return;
  }
  // Keep the whole lines that made it, and cut off the piece of the next.
  const std::size_t end = reached == 0 ? std::string_view::npos : lines.rfind('\n', reached - 1);
  const std::size_t kept = end == std::string_view::npos ? 0 : end + 1;
  whole_ += kept;
  if (leftovers) {
    unwritten_.erase(0, kept);
  } else {
    unwritten_.assign(lines.substr(kept));
  }
  if (file_.size() != whole_) {
    // When this fails, the next try cuts before it writes.
    (void)file_.cutTo(whole_);
  }
  noteFailure(wrote.reason());
}

void SuccessLog::writeLoop() {
  std::unique_lock lock(mutex_);
  Queue batch;
  // Long enough ago that the first line goes out at once.
  auto lastWrite = std::chrono::steady_clock::now() - kGroupSpacing;
  for (;;) {
    // The spacing is waited out first: while lines keep coming, they are
    // there when it ends, and the writer sleeps once per write.
    const auto spaced = lastWrite + kGroupSpacing;
    if (std::chrono::steady_clock::now() < spaced) {
      waiting_ = Waiting::kForMore;
      wake_.wait_until(lock, spaced, [this] { return closing_ || groupFull(); });
    }
    if (queue_.empty()) {
      waiting_ = Waiting::kForLines;
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    }
    waiting_ = Waiting::kNo;
    if (queue_.empty()) return;
    // Everything queued goes out in one write of whole lines, on disk when
    // it returns, so each line is on disk before its `written` runs.
    std::swap(batch, queue_);
    busy_ = true;
    lock.unlock();
    lastWrite = std::chrono::steady_clock::now();
    writeLines(batch.lines);
    // A slot goes on once its line was tried, written or not: it never
    // waits on a disk that cannot take the line.
    for (auto& written : batch.written) {
      if (written) written();
    }
    batch.lines.clear();
    batch.written.clear();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zulproxy
