#pragma once

// libuv's handles as the uv_handle_t its common calls take.

#include <uv.h>

namespace zulproxy::probe {

/// `h` (a uv_tcp_t, uv_poll_t, uv_timer_t, ...) as the handle it begins with.
template <class Handle>
uv_handle_t* handleOf(Handle* h) {
  return reinterpret_cast<uv_handle_t*>(h);
}

/// `h` as the handle it begins with, read-only.
template <class Handle>
const uv_handle_t* handleOf(const Handle* h) {
  return reinterpret_cast<const uv_handle_t*>(h);
}

}  // namespace zulproxy::probe
