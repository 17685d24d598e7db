// OutputFile on Windows file handles.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "platform/file.hpp"

namespace zulproxy::platform {

namespace {

HANDLE toHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows texts are UTF-16; the program's texts are UTF-8.
std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

// The system's message for an error code, without the line end that
// FormatMessage puts after it.
std::string systemMessage(DWORD code) {
  wchar_t buffer[512];
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  if (text.empty()) return "error " + std::to_string(code);
  return toUtf8(text);
}

std::string pathText(const std::filesystem::path& path) {
  // u8string, not string: the narrow form uses the ANSI code page and fails
  // on names it cannot represent.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, Durability durability) {
  const HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Failure{"open " + pathText(path) + ": " + systemMessage(::GetLastError())};
  }
  // INVALID_HANDLE_VALUE is -1, so kClosed never names an open file. Each
  // write is followed by a flush, which also writes the file's new size.
  return OutputFile(reinterpret_cast<std::intptr_t>(h), durability == Durability::kEachWrite);
}

bool OutputFile::write(std::string_view data) {
  if (handle_ == kClosed || data.size() > MAXDWORD) return false;
  const auto size = static_cast<DWORD>(data.size());
  DWORD written = 0;
  const bool whole =
      ::WriteFile(toHandle(handle_), data.data(), size, &written, nullptr) != 0 && written == size;
  return syncEachWrite_ ? sync() && whole : whole;
}

bool OutputFile::sync() { return handle_ != kClosed && ::FlushFileBuffers(toHandle(handle_)) != 0; }

void OutputFile::close() {
  if (handle_ == kClosed) return;
  ::CloseHandle(toHandle(handle_));
  handle_ = kClosed;
}

}  // namespace zulproxy::platform
