#pragma once

#include <cstdint>

namespace zulproxy::bench {

/// Routes libcurl's and libuv's allocations through the counter that the
/// replaced global operator new of this binary also bumps. Call first thing
/// in the process, before anything initialises libcurl or touches libuv:
/// libcurl keeps the first global initialisation's allocator.
bool countLibraryAllocations();

/// Turns counting on or off for every thread.
void setAllocCounting(bool on);

/// Heap allocations counted so far (operator new, libuv's and libcurl's),
/// summed over every thread.
std::uint64_t allocCount();

}  // namespace zulproxy::bench
