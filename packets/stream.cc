/*
 * Provides TStream's default size, buffer and copy operations, and MemStream, a stream over a
 * reference-counted MemBlock made of a header followed by the bytes. Large blocks come from the
 * LargeBlockCache when it is enabled, smaller ones from malloc, and Resize keeps or moves a block
 * between the two. A MemStream can share its block with read-only views made by MakeView, which
 * sets `may_be_shared_` on the source. The source's next Reserve, MemoryToOverwrite or SetCapacity
 * then copies the block before writing. Every change to the block, position or flags ends with
 * UpdateWriteLimit.
 */
#include "packets/stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/lib/large_block_cache.h"

namespace vt {

int64_t TStream::GetSize() {
  // Finds the size by seeking to the end, then seeks back so that the caller's position is
  // unchanged.
  const int64_t pos = Seek(0, SeekOrigin::kCurrent);
  const int64_t size = Seek(0, SeekOrigin::kEnd);
  Seek(pos, SeekOrigin::kBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw StreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw StreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw StreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of zero or less means everything from the source's current position to its end.
  if (count <= 0) count = source.GetSize() - source.Position();
  uint8_t buf[16384];
  int64_t done = 0;
  while (done < count) {
    const int64_t left = count - done;
    const int64_t want =
        left < static_cast<int64_t>(sizeof buf) ? left : static_cast<int64_t>(sizeof buf);
    const int64_t got = source.Read(buf, want);
    // A short or failed source read ends the copy early; the return value tells how many bytes
    // were copied.
    if (got <= 0) break;
    WriteBuffer(buf, got);
    done += got;
  }
  return done;
}

// ---------------------------------------------------------------------------

namespace {

// Blocks of a message's size come from the recycling cache (see
// large_block_cache.h); smaller ones from malloc, whose realloc can often
// grow them in place.
bool Recycles(size_t bytes) {
  return bytes >= LargeBlockCache::kMinSize && LargeBlockCache::Enabled();
}

size_t BlockBytes(int64_t capacity) {
  // Fails on a negative capacity or a header-plus-capacity sum that would overflow size_t.
  if (capacity < 0 || static_cast<uint64_t>(capacity) > SIZE_MAX - sizeof(MemBlock)) {
    throw StreamError("Out of memory while expanding memory stream");
  }
  return sizeof(MemBlock) + static_cast<size_t>(capacity);
}

void* AllocateBytes(size_t bytes, bool recycled) {
  void* p = recycled ? LargeBlockCache::Shared().Allocate(bytes) : std::malloc(bytes);
  if (!p) throw StreamError("Out of memory while expanding memory stream");
  return p;
}

void FreeBytes(void* p, bool recycled) noexcept {
  if (recycled) {
    LargeBlockCache::Shared().Free(p);
  } else {
    std::free(p);
  }
}

}  // namespace

MemBlock* MemBlock::Allocate(int64_t capacity) {
  const size_t bytes = BlockBytes(capacity);
  const bool recycled = Recycles(bytes);
  auto* b = new (AllocateBytes(bytes, recycled)) MemBlock;
  b->refs.store(1, std::memory_order_relaxed);
  b->recycled = recycled;
  b->capacity = capacity;
  return b;
}

MemBlock* MemBlock::Resize(MemBlock* b, int64_t capacity) {
  const size_t bytes = BlockBytes(capacity);
  const bool recycled = Recycles(bytes);
  void* p;
  // Both old and new in malloc memory: realloc, which can grow in place. Both in the cache: the
  // cache resizes, keeping the header and the smaller of the two capacities. Mixed: allocate, copy
  // header and kept bytes, then free the old block with its own flag.
  if (!recycled && !b->recycled) {
    p = std::realloc(b, bytes);
  } else if (recycled && b->recycled) {
    const int64_t keep = b->capacity < capacity ? b->capacity : capacity;
    p = LargeBlockCache::Shared().Resize(b, bytes, sizeof(MemBlock) + static_cast<size_t>(keep));
  } else {
    const int64_t keep = b->capacity < capacity ? b->capacity : capacity;
    p = AllocateBytes(bytes, recycled);
    std::memcpy(p, b, sizeof(MemBlock) + static_cast<size_t>(keep));
    FreeBytes(b, b->recycled);
  }
  if (!p) throw StreamError("Out of memory while expanding memory stream");
  auto* nb = static_cast<MemBlock*>(p);
  // The header travels with the bytes, so the reference count is kept and only the flag and
  // capacity are updated.
  nb->recycled = recycled;
  nb->capacity = capacity;
  return nb;
}

void MemBlock::Release() noexcept {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The flag is read before the destructor runs, because it decides which allocator frees the
    // memory.
    const bool was_recycled = recycled;
    this->~MemBlock();
    FreeBytes(this, was_recycled);
  }
}

// ---------------------------------------------------------------------------

MemStream::~MemStream() {
  if (block_) block_->Release();
}

void MemStream::ThrowReadOnly() const { throw StreamError("Can't write to read-only stream"); }

int64_t MemStream::Read(void* buffer, int64_t count) {
  // Reading at or past the end returns 0; otherwise the count is cut to the bytes left.
  if (count <= 0 || position_ >= size_) return 0;
  const int64_t n = size_ - position_ < count ? size_ - position_ : count;
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

void MemStream::Reserve(int64_t count) {
  if (read_only_) ThrowReadOnly();
  if (count < 0) count = 0;
  const int64_t end = position_ + count;
  // Grows to hold `count` bytes from the position, then makes a private copy if a view may share
  // the block. After this call the write at the position is allowed.
  if (end > capacity_) SetCapacity(end);
  if (may_be_shared_) {
    if (block_ && block_->Shared()) Unshare();
    may_be_shared_ = false;
  }
  UpdateWriteLimit();
}

uint8_t* MemStream::MemoryToOverwrite(int64_t count) {
  if (read_only_) ThrowReadOnly();
  if (may_be_shared_) {
    // The first `count` bytes are about to be overwritten, so only the rest is copied. For
    // example, with size 100 and count 40, bytes 40 to 99 are copied.
    if (block_ && block_->Shared()) {
      MemBlock* nb = MemBlock::Allocate(capacity_);
      if (count < 0) count = 0;
      if (count < size_) {
        std::memcpy(nb->bytes() + count, memory_ + count, static_cast<size_t>(size_ - count));
      }
      block_->Release();
      block_ = nb;
      memory_ = nb->bytes();
    }
    may_be_shared_ = false;
    UpdateWriteLimit();
  }
  return memory_;
}

int64_t MemStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  Reserve(count);
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  CommitInPlace(count);
  return count;
}

int64_t MemStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBeginning:
      position_ = offset;
      break;
    case SeekOrigin::kCurrent:
      position_ += offset;
      break;
    case SeekOrigin::kEnd:
      position_ = size_ + offset;
      break;
  }
  // Negative positions are clamped to 0. A position past the end is allowed.
  if (position_ < 0) position_ = 0;
  return position_;
}

void MemStream::SetSize(int64_t new_size) {
  if (read_only_) ThrowReadOnly();
  if (new_size < 0) new_size = 0;
  SetCapacity(new_size);
  size_ = new_size;
  if (position_ > new_size) position_ = new_size;
}

void MemStream::Clear() {
  if (read_only_) {
    // A read-only view drops its block reference and becomes an empty writable stream.
    AdoptBlock(nullptr, 0);
    return;
  }
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

int64_t MemStream::ChooseCapacity(int64_t new_capacity) {
  // Capacities are rounded up to a multiple of 8192 unless the request equals the current size.
  // For example, 10000 becomes 16384.
  if (new_capacity > 0 && new_capacity != size_)
    new_capacity = (new_capacity + 8191) & ~int64_t{8191};
  return new_capacity;
}

void MemStream::SetCapacity(int64_t new_capacity) {
  if (read_only_) ThrowReadOnly();
  if (new_capacity < 0) new_capacity = 0;
  if (new_capacity == 0) {
    if (block_) block_->Release();
    block_ = nullptr;
    memory_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    UpdateWriteLimit();
    return;
  }
  int64_t cap = ChooseCapacity(new_capacity);
  if (cap < new_capacity) cap = new_capacity;
  // When KeepsBlockOnShrink allows it, a smaller capacity keeps the current block and all its
  // state as they are.
  if (block_ && cap < capacity_ && KeepsBlockOnShrink()) return;
  if (!block_) {
    block_ = MemBlock::Allocate(cap);
  } else if (block_->Shared()) {
    may_be_shared_ = false;
    MemBlock* nb = MemBlock::Allocate(cap);
    const int64_t keep = size_ < cap ? size_ : cap;
    if (keep > 0) std::memcpy(nb->bytes(), memory_, static_cast<size_t>(keep));
    block_->Release();
    block_ = nb;
  } else if (cap != capacity_) {
    block_ = MemBlock::Resize(block_, cap);
  }
  memory_ = block_->bytes();
  capacity_ = cap;
  // Shrinking cuts the size to the new capacity.
  if (size_ > capacity_) size_ = capacity_;
  UpdateWriteLimit();
}

void MemStream::Unshare() {
  may_be_shared_ = false;
  MemBlock* nb = MemBlock::Allocate(capacity_);
  if (size_ > 0) std::memcpy(nb->bytes(), memory_, static_cast<size_t>(size_));
  block_->Release();
  block_ = nb;
  memory_ = nb->bytes();
  UpdateWriteLimit();
}

void MemStream::MakeView(MemStream& source, int64_t offset, int64_t size) {
  MemBlock* b = source.block_;
  source.may_be_shared_ = true;
  source.UpdateWriteLimit();
  // The block gets its reference before the old one is released, so this still works when both are
  // the same block. The view then reads from `offset` within the source's memory.
  if (b) b->AddRef();
  if (block_) block_->Release();
  block_ = b;
  memory_ = source.memory_ ? source.memory_ + offset : nullptr;
  size_ = capacity_ = size;
  position_ = 0;
  read_only_ = true;
  UpdateWriteLimit();
}

// Takes over one reference to `block` and resets the stream to a writable state at position 0.
void MemStream::AdoptBlock(MemBlock* block, int64_t size) noexcept {
  if (block_) block_->Release();
  block_ = block;
  memory_ = block ? block->bytes() : nullptr;
  capacity_ = block ? block->capacity : 0;
  size_ = size;
  position_ = 0;
  read_only_ = false;
  may_be_shared_ = false;
  UpdateWriteLimit();
}

// Hands the caller the block's reference and its data size, leaving this stream empty; the caller
// must release the block.
MemBlock* MemStream::TakeBlock(int64_t& size) noexcept {
  MemBlock* b = block_;
  size = size_;
  block_ = nullptr;
  memory_ = nullptr;
  size_ = capacity_ = position_ = 0;
  read_only_ = false;
  may_be_shared_ = false;
  UpdateWriteLimit();
  return b;
}

}  // namespace vt
