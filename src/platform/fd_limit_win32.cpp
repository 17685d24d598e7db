// The open-file limit on Windows: none to raise.

#include "platform/fd_limit.hpp"

namespace zulproxy::platform {

// Winsock sockets are kernel handles, not C runtime descriptors: there is no
// per-process limit to raise, only memory.
std::int64_t raiseOpenFileLimit() { return kOpenFileCeiling; }

}  // namespace zulproxy::platform
