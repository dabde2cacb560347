// The per-thread cache of small blocks behind variant text, arrays and
// packets (variant_detail::SmallAlloc / SmallFree).
#include <new>

#include "common/lib/large_block_cache.h"
#include "common/lib/variant.h"
#include "platform/thread_exit.h"

namespace vt {

namespace variant_detail {

constinit thread_local BlockCache* t_block_cache = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseCache = false;  // let the address sanitizer see every block
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
#else
constexpr bool kUseCache = true;
#endif

// One thread's cache is reached through a plain thread_local pointer; the
// platform's end-of-thread callback empties and frees it (C++ thread_local
// destructors cannot be used: see platform/thread_exit.h).
thread_local bool t_cache_failed = false;

void FlushCache(void* arg) {
  auto* cache = static_cast<BlockCache*>(arg);
  // A library's unload runs this before its static objects go, and they may
  // still free blocks on this thread: those go straight to the heap now,
  // and no new cache is made that nothing would empty.
  if (t_block_cache == cache) {
    t_block_cache = nullptr;
    t_cache_failed = true;
  }
  for (size_t c = 0; c < kBlockClasses; ++c) {
    while (FreeBlock* b = cache->heads[c]) {
      cache->heads[c] = b->next;
      ::operator delete(b);
    }
  }
  delete cache;
}

}  // namespace

void* SmallAllocSlow(size_t size) {
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (size >= LargeBlockCache::kMinSize && LargeBlockCache::Enabled()) {
    // Arrays and texts the size of a large message are recycled too.
    void* p = LargeBlockCache::Shared().Allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (!kUseCache || c >= kBlockClasses) return ::operator new(size);
  // Always the full class size: the block may end up in any thread's cache.
  return ::operator new((c + 1) * kBlockGranule);
}

void SmallFreeSlow(void* p, size_t size) noexcept {
  if (!p) return;
  if (size >= LargeBlockCache::kMinSize && LargeBlockCache::Enabled()) {
    LargeBlockCache::Shared().Free(p);
    return;
  }
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (kUseCache && c < kBlockClasses && !t_block_cache && !t_cache_failed) {
    auto* cache = new (std::nothrow) BlockCache;
    if (!cache) {
      t_cache_failed = true;
    } else {
      t_block_cache = cache;
      AtThreadExit(&FlushCache, cache);
      SmallFree(p, size);
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace variant_detail

}  // namespace vt
