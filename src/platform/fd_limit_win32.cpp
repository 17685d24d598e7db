#include "platform/fd_limit.hpp"

namespace zulproxy::platform {

// Winsock sockets are kernel handles, not C runtime descriptors: there is no
// per-process limit to raise, only memory. The figure keeps the pool's
// arithmetic the same on both systems.
std::int64_t raiseOpenFileLimit() { return std::int64_t{1} << 20; }

}  // namespace zulproxy::platform
