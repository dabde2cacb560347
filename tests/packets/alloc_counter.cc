/*
 * Replaces the global operator new and delete so that, while an AllocPeak lives, each block's
 * usable size is added when it is allocated and subtracted when it is freed, and the highest
 * running total is kept. Counting is compiled in only under glibc, where malloc_usable_size gives
 * a block's size. Elsewhere the operators just forward to malloc and free.
 */
#include "tests/packets/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#define VT_ALLOC_COUNTER 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void* Allocate(std::size_t n) {
  // A zero-byte request still gets its own block; a failed malloc throws instead of returning
  // null.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
#if defined(VT_ALLOC_COUNTER)
  if (g_counting.load(std::memory_order_relaxed)) {
    // fetch_add returns the total before this block, so the size is added again to get the total
    // after it.
    const int64_t held =
        g_held.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads peak. The loop ends once another thread has stored
    // a higher peak or this one has stored held.
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
  }
#endif
  return p;
}

void Free(void* p) noexcept {
  if (!p) return;
#if defined(VT_ALLOC_COUNTER)
  if (g_counting.load(std::memory_order_relaxed))
    g_held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
#endif
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
// The size argument is unused because the counted size comes from malloc_usable_size.
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace vt::testing_util {

bool AllocCounterWorks() {
#if defined(VT_ALLOC_COUNTER)
  return true;
#else
  return false;
#endif
}

AllocPeak::AllocPeak() {
  // Both totals are zeroed before counting starts, so no allocation is added to old figures.
  g_held.store(0);
  g_peak.store(0);
  g_counting.store(true);
}

AllocPeak::~AllocPeak() { g_counting.store(false); }

int64_t AllocPeak::Peak() const { return g_peak.load(); }

}  // namespace vt::testing_util
