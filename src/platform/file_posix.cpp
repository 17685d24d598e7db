// OutputFile on POSIX descriptors.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.hpp"

namespace zulproxy::platform {

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, Durability durability) {
  // O_DSYNC: each write returns once its data, and the size that makes it
  // readable, are on disk, with no separate fsync.
  const int flags =
      O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (durability == Durability::kEachWrite ? O_DSYNC : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return Failure{"open " + path.string() + ": " + std::strerror(errno)};
  return OutputFile(fd, false);
}

bool OutputFile::write(std::string_view data) {
  if (handle_ == kClosed) return false;
  const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
  return n >= 0 && static_cast<std::size_t>(n) == data.size();
}

bool OutputFile::sync() { return handle_ != kClosed && ::fsync(static_cast<int>(handle_)) == 0; }

void OutputFile::close() {
  if (handle_ == kClosed) return;
  ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace zulproxy::platform
