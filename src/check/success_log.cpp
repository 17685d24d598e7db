// The success log's writer thread and its queue.

#include "check/success_log.hpp"

#include <utility>

namespace zulproxy {

Result<std::unique_ptr<SuccessLog>> SuccessLog::open(const std::filesystem::path& path) {
  auto file = platform::OutputFile::create(path, platform::OutputFile::Durability::kEachWrite);
  if (!file) return Failure{file.reason()};
  return std::make_unique<SuccessLog>(std::move(*file));
}

SuccessLog::SuccessLog(platform::OutputFile file)
    : file_(std::move(file)), writer_([this] { writeLoop(); }) {}

SuccessLog::~SuccessLog() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
  file_.close();
}

void SuccessLog::append(const ProxyInfo& p, std::function<void()> written) {
  {
    std::lock_guard lock(mutex_);
    appendProxyLine(queue_.lines, p);
    queue_.written.push_back(std::move(written));
  }
  wake_.notify_one();
}

void SuccessLog::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SuccessLog::writeLoop() {
  std::unique_lock lock(mutex_);
  Queue batch;
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Everything queued goes out in one write of whole lines, on disk when
    // it returns: the disk's flush, not the number of hits, sets the pace,
    // and each line is on disk before its `written` runs.
    std::swap(batch, queue_);
    busy_ = true;
    lock.unlock();
    // Failures are ignored: the proxies stay counted and listed.
    file_.write(batch.lines);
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
