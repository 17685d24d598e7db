// OutputFile on POSIX descriptors.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.hpp"

namespace zulproxy::platform {

namespace {

Failure systemFailure() { return Failure{std::strerror(errno)}; }

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, Durability durability) {
  const bool eachWrite = durability == Durability::kEachWrite;
  // O_DSYNC: each write returns once its data, and the size that makes it
  // readable, are on disk, with no separate fsync.
  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (eachWrite ? O_DSYNC : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return systemFailure();
  return OutputFile(fd, eachWrite);
}

Result<void> OutputFile::write(std::string_view data) {
  if (handle_ == kClosed) return Failure{std::strerror(EBADF)};
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure();
    // A file system that takes nothing without saying why is as good as full.
    if (n == 0) return Failure{std::strerror(ENOSPC)};
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::cutTo(std::uint64_t size) {
  if (handle_ == kClosed) return Failure{std::strerror(EBADF)};
  const int fd = static_cast<int>(handle_);
  const auto at = static_cast<off_t>(size);
  // O_DSYNC covers writes, not a change of size: that is synced here.
  if (::ftruncate(fd, at) != 0 || ::lseek(fd, at, SEEK_SET) != at ||
      (eachWrite_ && ::fdatasync(fd) != 0)) {
    return systemFailure();
  }
  size_ = size;
  return {};
}

Result<void> OutputFile::sync() {
  if (handle_ == kClosed) return Failure{std::strerror(EBADF)};
  if (::fsync(static_cast<int>(handle_)) != 0) return systemFailure();
  return {};
}

Result<void> OutputFile::close() {
  if (handle_ == kClosed) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  // The descriptor is gone even when close fails, so it is never retried.
  if (::close(fd) != 0) return systemFailure();
  return {};
}

}  // namespace zulproxy::platform
