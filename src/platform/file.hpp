#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zulproxy::platform {

/// A file opened for reading and writing, created if absent and truncated if
/// present (permission bits 0666 before the umask; on Windows not read-only).
/// Closed when dropped.
class OutputFile {
 public:
  /// The open file, or nothing with `error` (when given) set to the reason.
  static std::optional<OutputFile> create(const std::filesystem::path& path,
                                          std::string* error = nullptr);

  OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  /// One system write of `data`; false when it failed or was short.
  bool write(std::string_view data);
  /// Forces what was written to disk.
  bool sync();
  /// Closes now; later calls do nothing.
  void close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

}  // namespace zulproxy::platform
