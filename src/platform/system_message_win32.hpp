#pragma once

// The system's words for a Windows error code, for the Windows variants of
// the platform layer.

#include <string>

namespace zulproxy::platform {

/// The system's message for `code` (a GetLastError or WSAGetLastError
/// value) in UTF-8, without the line end FormatMessage puts after it.
std::string systemMessage(unsigned long code);

}  // namespace zulproxy::platform
