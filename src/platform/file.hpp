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
      : handle_(other.handle_), eachWrite_(other.eachWrite_), size_(other.size_) {
    other.handle_ = kClosed;
  }
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      // A file replaced by another is one nobody reads back.
      (void)close();
      handle_ = other.handle_;
      eachWrite_ = other.eachWrite_;
      size_ = other.size_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Closes the file if it is open; whoever needs to hear of a failed close
  /// calls `close` first.
  ~OutputFile() { (void)close(); }

  /// Writes all of `data` at the end of what was written before, in one
  /// system write unless the system takes less (with `kEachWrite`, on disk
  /// when this returns). On a failure, `size` tells how much of it is in
  /// the file.
  Result<void> write(std::string_view data);
  /// The bytes in the file: what the writes since `create` put there, or
  /// what `cutTo` left.
  std::uint64_t size() const { return size_; }
  /// Cuts the file back to its first `size` bytes (with `kEachWrite`, on
  /// disk when this returns); the next write goes on from there.
  Result<void> cutTo(std::uint64_t size);
  /// Forces what was written to disk.
  Result<void> sync();
  /// Closes now; later calls do nothing and succeed. A failure here can
  /// mean that written bytes did not reach the file.
  Result<void> close();

 private:
  OutputFile(std::intptr_t handle, bool eachWrite) : handle_(handle), eachWrite_(eachWrite) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  bool eachWrite_ = false;  ///< `Durability::kEachWrite`
  std::uint64_t size_ = 0;
};

}  // namespace zulproxy::platform
