#pragma once

// The User-Agent text the program sends.

namespace zulproxy::net {

/// The User-Agent of every request the program makes: downloads and probes.
inline constexpr const char* kUserAgent = "zulproxy/0.1";

}  // namespace zulproxy::net
