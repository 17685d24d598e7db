// FormatMessage's words, in UTF-8.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/system_message_win32.hpp"

#include <windows.h>

#include <iterator>
#include <string_view>

namespace zulproxy::platform {

namespace {

// Windows texts are UTF-16; the program's texts are UTF-8.
std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  // Cannot fail: the same text, into the room the call above measured.
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

}  // namespace

std::string systemMessage(unsigned long code) {
  wchar_t buffer[512];
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  const std::string words = toUtf8(text);
  return words.empty() ? "error " + std::to_string(code) : words;
}

}  // namespace zulproxy::platform
