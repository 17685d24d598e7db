// printf-style formatting into strings.

#include "console/text_format.hpp"

#include <cstdarg>
#include <cstdio>

namespace zulproxy {

std::string vformatText(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed));
    // vsnprintf writes the terminating NUL too; a std::string always has room for it.
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformatText(format, args);
  va_end(args);
  return out;
}

std::string repeatText(std::string_view unit, long long count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(unit.size() * static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) out.append(unit);
  return out;
}

}  // namespace zulproxy
