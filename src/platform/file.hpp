#pragma once

// Output files (success.txt, the result files) over the system's own calls,
// so a write is one system call and durability is the caller's choice.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "state/result.hpp"

namespace zulproxy::platform {

/// A file opened for reading and writing, created if absent and truncated if
/// present (permission bits 0666 before the umask; on Windows not read-only).
/// Closed when dropped.
class OutputFile {
 public:
  enum class Durability {
    kCached,     ///< writes reach the system's cache; `sync` forces them to disk
    kEachWrite,  ///< each `write` returns once its bytes are on disk
  };

  /// The open file, or the reason it could not be opened.
  static Result<OutputFile> create(const std::filesystem::path& path,
                                   Durability durability = Durability::kCached);

  OutputFile(OutputFile&& other) noexcept
      : handle_(other.handle_), syncEachWrite_(other.syncEachWrite_) {
    other.handle_ = kClosed;
  }
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      syncEachWrite_ = other.syncEachWrite_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  /// One system write of `data` (with `kEachWrite`, on disk when this
  /// returns); false when it failed or was short.
  bool write(std::string_view data);
  /// Forces what was written to disk.
  bool sync();
  /// Closes now; later calls do nothing.
  void close();

 private:
  OutputFile(std::intptr_t handle, bool syncEachWrite)
      : handle_(handle), syncEachWrite_(syncEachWrite) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  // Where the system cannot write through to disk, `write` syncs itself.
  bool syncEachWrite_ = false;
};

}  // namespace zulproxy::platform
