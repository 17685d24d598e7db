#pragma once

#include <cstdint>

namespace zulproxy::bench {

/// Heap allocations made while counting was on, by who asked for them.
struct AllocCounts {
  std::uint64_t ours = 0;  ///< operator new (the program and the C++ library) and libuv
  std::uint64_t curl = 0;  ///< libcurl's malloc, calloc, realloc and strdup
};

/// Routes libcurl's and libuv's allocations through counters. Call first
/// thing in the process, before anything initialises libcurl or touches
/// libuv: libcurl keeps the first global initialisation's allocator.
bool countLibraryAllocations();

/// Turns counting on or off for every thread.
void setAllocCounting(bool on);

/// What was counted so far, summed over every thread.
AllocCounts allocCounts();

}  // namespace zulproxy::bench
