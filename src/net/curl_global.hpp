#pragma once

// libcurl's process-wide state.

#include "state/result.hpp"

namespace zulproxy::net {

/// Makes libcurl's process-wide state ready, once per process; safe to call
/// from any thread, any number of times. Or, every time, why libcurl could
/// not start (its own words), and then no libcurl call may be made.
[[nodiscard]] Result<void> initCurl();

}  // namespace zulproxy::net
