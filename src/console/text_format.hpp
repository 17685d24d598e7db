#pragma once

// Small text helpers: printf-style formatting into a string, repetition.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace zulproxy {

/// printf-style formatting into a string (the C library's conversions).
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// `formatText` over an argument list; `args` is consumed.
std::string vformatText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

/// `unit` written `count` times; nothing for a count of 0 or less.
std::string repeatText(std::string_view unit, long long count);

}  // namespace zulproxy
