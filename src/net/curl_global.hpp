#pragma once

// libcurl's process-wide state.

namespace zulproxy::net {

/// Makes libcurl's process-wide state ready, once per process; safe to call
/// from any thread, any number of times.
void initCurl();

}  // namespace zulproxy::net
