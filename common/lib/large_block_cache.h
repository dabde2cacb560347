// Blocks of a megabyte and more (whole large messages, their reassembly
// buffers, the byte arrays decoded from them), kept for reuse once freed.
//
// The system allocators hand blocks this large straight back to the
// operating system when they are freed (glibc above its 32 MiB mapping
// threshold, the Windows heap from about half a megabyte on 32-bit and a
// megabyte on 64-bit), so each new block costs a page fault per page on
// first touch. A program that moves one large message after another would
// fault in every byte of every message two or three times; recycling the
// blocks keeps the cost per byte flat.
//
// The cache is bounded in blocks and bytes; a block freed into a full cache
// pushes out the ones freed longest ago, and blocks left unused for a few
// seconds are released at the next call. Blocks are handed out only to
// requests of at least half their size, so memory held stays within twice
// what the caller asked for.
//
// Thread safety: all operations may be called from any thread; a block may
// be freed on another thread than the one that took it.
#ifndef VT_COMMON_LIB_LARGE_BLOCK_CACHE_H_
#define VT_COMMON_LIB_LARGE_BLOCK_CACHE_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/mutex.h"

namespace vt {

class LargeBlockCache {
 public:
  // Requests below this go to the ordinary allocator.
  static constexpr size_t kMinSize = size_t{1} << 20;

  LargeBlockCache(size_t max_blocks, size_t max_bytes, std::chrono::milliseconds max_idle);
  ~LargeBlockCache();
  LargeBlockCache(const LargeBlockCache&) = delete;
  LargeBlockCache& operator=(const LargeBlockCache&) = delete;

  // The process-wide cache; never destroyed, so blocks may be freed during
  // static destruction.
  static LargeBlockCache& Shared();
  // False in builds whose sanitizers must see every block: callers then use
  // the ordinary allocator for everything.
  static bool Enabled() noexcept;

  // A block of at least `size` bytes, 16-byte aligned; null when memory is
  // short.
  void* Allocate(size_t size) noexcept;
  // `p` from Allocate or Resize of this cache (null is ignored).
  void Free(void* p) noexcept;
  // A block of at least `size` bytes whose first `keep` bytes are those of
  // `p` (keep must not exceed either block): `p` itself when `size` fits it
  // and uses at least half of it. Null when memory is short; `p` is then
  // untouched.
  void* Resize(void* p, size_t size, size_t keep) noexcept;

  size_t CachedBlocks() const;
  size_t CachedBytes() const;
  // Releases every cached block.
  void Clear() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    void* block;  // the allocation, header first
    size_t usable;
    Clock::time_point freed;
  };

  static bool Fits(size_t usable, size_t size) noexcept {
    return size <= usable && size >= usable / 2;
  }
  // With mu_ held: releases idle entries and the oldest ones until `blocks`
  // more entries and `bytes` more bytes fit.
  void TrimLocked(size_t blocks, size_t bytes, Clock::time_point now) noexcept;

  const size_t max_blocks_;
  const size_t max_bytes_;
  const std::chrono::milliseconds max_idle_;
  mutable Mutex mu_;
  std::vector<Entry> entries_;  // oldest first
  size_t cached_bytes_ = 0;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_LARGE_BLOCK_CACHE_H_
