// OutputFile on Windows file handles.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>

#include "platform/file.hpp"
#include "platform/system_message_win32.hpp"

namespace zulproxy::platform {

namespace {

HANDLE toHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Reads the thread's last error, so it must be called straight after the call that failed, before
// another system call replaces the code.
Failure systemFailure() { return Failure{systemMessage(::GetLastError())}; }

Failure closedFailure() { return Failure{systemMessage(ERROR_INVALID_HANDLE)}; }

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, Durability durability) {
  // Others may open the file to read or write meanwhile, but without FILE_SHARE_DELETE they cannot
  // delete or rename it.
  const HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemFailure();
  // INVALID_HANDLE_VALUE is -1, so kClosed never names an open file. With
  // kEachWrite each write is followed by a flush, which also writes the
  // file's new size.
  return OutputFile(reinterpret_cast<std::intptr_t>(h), durability == Durability::kEachWrite);
}

Result<void> OutputFile::write(std::string_view data) {
  if (handle_ == kClosed) return closedFailure();
  while (!data.empty()) {
    // WriteFile counts in a DWORD, so 5 GiB goes out as 4294967295 bytes, then the remaining
    // 1073741825.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD written = 0;
    const bool ok = ::WriteFile(toHandle(handle_), data.data(), size, &written, nullptr) != 0;
    // Part of a write can reach the file before it fails.
    size_ += written;
    data.remove_prefix(written);
    if (!ok) return systemFailure();
    // Without this, a success that took no bytes would loop forever.
    if (written == 0) return Failure{systemMessage(ERROR_DISK_FULL)};
  }
  // Empty data still flushes here; if the flush fails, size_ already counts the bytes written.
  return eachWrite_ ? sync() : Result<void>{};
}

Result<void> OutputFile::cutTo(std::uint64_t size) {
  if (handle_ == kClosed) return closedFailure();
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the file pointer, so the pointer moves first; the next write starts there
  // too.
  if (::SetFilePointerEx(toHandle(handle_), at, nullptr, FILE_BEGIN) == 0 ||
      ::SetEndOfFile(toHandle(handle_)) == 0) {
    return systemFailure();
  }
  size_ = size;
  return eachWrite_ ? sync() : Result<void>{};
}

Result<void> OutputFile::sync() {
  if (handle_ == kClosed) return closedFailure();
  if (::FlushFileBuffers(toHandle(handle_)) == 0) return systemFailure();
  return {};
}

Result<void> OutputFile::close() {
  if (handle_ == kClosed) return {};
  const HANDLE h = toHandle(handle_);
  // Cleared before the call, so a failed close is not repeated by the destructor on a handle value
  // that may since be reused.
  handle_ = kClosed;
  if (::CloseHandle(h) == 0) return systemFailure();
  return {};
}

}  // namespace zulproxy::platform
