#include "common/lib/large_block_cache.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace vt {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEnabled = false;  // let the address sanitizer see every block
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kEnabled = false;
#else
constexpr bool kEnabled = true;
#endif
#else
constexpr bool kEnabled = true;
#endif

// The usable size sits in front of the caller's bytes; 16 keeps them aligned
// as the ordinary allocator would.
constexpr size_t kHeader = 16;
// Sizes are rounded up so that the same message size asks for the same block.
constexpr size_t kGranule = size_t{64} << 10;

size_t& UsableOf(void* block) noexcept { return *static_cast<size_t*>(block); }
void* BlockOf(void* p) noexcept { return static_cast<uint8_t*>(p) - kHeader; }
void* BytesOf(void* block) noexcept { return static_cast<uint8_t*>(block) + kHeader; }

}  // namespace

LargeBlockCache::LargeBlockCache(size_t max_blocks, size_t max_bytes,
                                 std::chrono::milliseconds max_idle)
    : max_blocks_(max_blocks), max_bytes_(max_bytes), max_idle_(max_idle) {
  // Free never allocates: the room for every entry is taken now.
  entries_.reserve(max_blocks_);
}

LargeBlockCache::~LargeBlockCache() { Clear(); }

LargeBlockCache& LargeBlockCache::Shared() {
  // Enough for a few messages at the largest size a channel collects by
  // default (64 MiB) on 64-bit builds; 32-bit address space is kept scarce.
  static LargeBlockCache* const cache = new LargeBlockCache(
      16, sizeof(void*) >= 8 ? size_t{256} << 20 : size_t{64} << 20, std::chrono::seconds(5));
  return *cache;
}

bool LargeBlockCache::Enabled() noexcept { return kEnabled; }

void LargeBlockCache::TrimLocked(size_t blocks, size_t bytes, Clock::time_point now) noexcept {
  // Releasing under the lock keeps this simple; blocks this size are taken
  // and freed a few times per message at most.
  size_t drop = 0;
  while (drop < entries_.size() &&
         (now - entries_[drop].freed > max_idle_ || entries_.size() - drop + blocks > max_blocks_ ||
          cached_bytes_ + bytes > max_bytes_)) {
    ::operator delete(entries_[drop].block);
    cached_bytes_ -= entries_[drop].usable;
    ++drop;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void* LargeBlockCache::Allocate(size_t size) noexcept {
  if (size > SIZE_MAX - kHeader - kGranule) return nullptr;
  const size_t usable = (size + kGranule - 1) / kGranule * kGranule;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TrimLocked(0, 0, Clock::now());
    size_t best = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (Fits(entries_[i].usable, size) &&
          (best == entries_.size() || entries_[i].usable < entries_[best].usable)) {
        best = i;
      }
    }
    if (best < entries_.size()) {
      void* found = entries_[best].block;
      cached_bytes_ -= entries_[best].usable;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
      return BytesOf(found);
    }
  }
  void* fresh = ::operator new(kHeader + usable, std::nothrow);
  if (!fresh) return nullptr;
  UsableOf(fresh) = usable;
  return BytesOf(fresh);
}

void LargeBlockCache::Free(void* p) noexcept {
  if (!p) return;
  void* block = BlockOf(p);
  const size_t usable = UsableOf(block);
  if (usable > max_bytes_ || max_blocks_ == 0) {
    ::operator delete(block);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  TrimLocked(1, usable, now);
  // Within the capacity reserved at construction: no allocation here.
  entries_.push_back(Entry{block, usable, now});
  cached_bytes_ += usable;
}

void* LargeBlockCache::Resize(void* p, size_t size, size_t keep) noexcept {
  if (!p) return Allocate(size);
  if (Fits(UsableOf(BlockOf(p)), size)) return p;
  void* fresh = Allocate(size);
  if (!fresh) return nullptr;
  if (keep > 0) std::memcpy(fresh, p, keep);
  Free(p);
  return fresh;
}

size_t LargeBlockCache::CachedBlocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

size_t LargeBlockCache::CachedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cached_bytes_;
}

void LargeBlockCache::Clear() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) ::operator delete(e.block);
  entries_.clear();
  cached_bytes_ = 0;
}

}  // namespace vt
