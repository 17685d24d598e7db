// Counts heap allocations per probe: the global operator new of this binary
// is replaced, and libcurl and libuv are handed counting allocators. Counters
// are per thread (one cache line each), so counting costs an uncontended add.

#include "alloc_count.hpp"

#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zulproxy::bench {
namespace {

// Tallies heap allocations in a fixed table of atomic counters. The replaced operator new forms
// and the library callbacks each call bump() before reaching the C allocator, and allocCount()
// adds the table up. Only requests are counted, not releases. Since the blocks come from the
// malloc family, plain std::free can release them. The totals are not reset, so a measurement is
// the difference between two readings, taken with counting switched on.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> n;
};

constexpr int kSlots = 64;
Slot slots[kSlots];
std::atomic<int> nextSlot{0};
// Starts off, so allocations made before setAllocCounting(true), static initialisation included,
// are not counted.
std::atomic<bool> counting{false};
// -1 means this thread has not counted anything yet.
thread_local int mySlot = -1;

inline void bump() {
  if (!counting.load(std::memory_order_relaxed)) return;
  // Past kSlots threads the indexes wrap: the 65th gets 64 % 64 = 0 and shares the first thread's
  // slot. The atomic add keeps the sum exact even then.
  if (mySlot < 0) mySlot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  slots[mySlot].n.fetch_add(1, std::memory_order_relaxed);
}

// libcurl and libuv take allocators of the same shape.
void* countedMalloc(size_t size) {
  bump();
  return std::malloc(size);
}
void* countedCalloc(size_t count, size_t size) {
  bump();
  return std::calloc(count, size);
}
// Counts one per call, whether the block grows in place or moves.
void* countedRealloc(void* p, size_t size) {
  bump();
  return std::realloc(p, size);
}
char* countedStrdup(const char* s) {
  bump();
  const size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void* counted(std::size_t size) {
  bump();
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* countedAligned(std::size_t size, std::align_val_t align) {
  bump();
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // 64 become 163 / 64 * 64 = 128.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// If libcurl refuses the callbacks, libuv's allocator is left as it was.
bool countLibraryAllocations() {
  // The library's global state is counted by references: the program's own
  // later curl_global_init keeps these callbacks.
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, countedMalloc, std::free, countedRealloc,
                           countedStrdup, countedCalloc) != CURLE_OK) {
    return false;
  }
  return uv_replace_allocator(countedMalloc, countedRealloc, countedCalloc, std::free) == 0;
}

void setAllocCounting(bool on) { counting.store(on, std::memory_order_relaxed); }

// Slots are read one after another, so while other threads still allocate the sum is not a
// snapshot of one instant.
std::uint64_t allocCount() {
  std::uint64_t n = 0;
  for (const Slot& s : slots) n += s.n.load(std::memory_order_relaxed);
  return n;
}

}  // namespace zulproxy::bench

void* operator new(std::size_t size) { return zulproxy::bench::counted(size); }
void* operator new[](std::size_t size) { return zulproxy::bench::counted(size); }
// counted() reports failure by throwing; letting that leave a noexcept function would end the
// process, so it becomes null here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zulproxy::bench::counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zulproxy::bench::counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return zulproxy::bench::countedAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return zulproxy::bench::countedAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
