// Byte streams with a position: the abstract TStream that packets and the
// binary writer read and write, and MemStream, a growable buffer.
//
// MemStream keeps its bytes in a reference-counted block so that
// read-only views of part of it (MakeView) stay valid for as long as they
// live: a write or resize of the source while views exist first moves the
// source to a private copy.
//
// Thread safety: a stream is used by one thread at a time; a view and its
// source may live on different threads (the block's count is atomic and
// shared bytes are never written).
#ifndef VT_PACKETS_STREAM_H_
#define VT_PACKETS_STREAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/lib/exceptions.h"

namespace vt {

// Failures of a stream itself (allocation, short fixed reads and writes).
class StreamError : public Exception {
 public:
  using Exception::Exception;
};

enum class SeekOrigin { kBeginning, kCurrent, kEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to `count` bytes; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t new_size);

  int64_t Position() { return Seek(0, SeekOrigin::kCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::kBeginning); }
  // Reads exactly `count` bytes or throws StreamError.
  void ReadBuffer(void* buffer, int64_t count);
  // Writes exactly `count` bytes or throws StreamError.
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies `count` bytes from `source` at its position (all the rest when 0).
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A counted block of memory; the bytes follow the header.
struct MemBlock {
  std::atomic<int> refs;
  bool recycled = false;  // from LargeBlockCache rather than malloc
  int64_t capacity;
  uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }

  static MemBlock* Allocate(int64_t capacity);             // throws StreamError
  static MemBlock* Resize(MemBlock* b, int64_t capacity);  // unshared blocks only
  void AddRef() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;
  bool Shared() const noexcept { return refs.load(std::memory_order_acquire) > 1; }
};

class MemStream : public TStream {
 public:
  MemStream() = default;
  ~MemStream() override;
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t new_size) override;
  void Clear();

  uint8_t* Memory() const noexcept { return memory_; }
  int64_t Capacity() const noexcept { return capacity_; }
  int64_t Pos() const noexcept { return position_; }
  int64_t Size() const noexcept { return size_; }
  bool ReadOnly() const noexcept { return read_only_; }

  // Writes may go straight to Memory() at Pos() for `count` bytes.
  bool CanWriteInPlace(int64_t count) const noexcept { return position_ + count <= write_limit_; }
  // After writing in place: position and size move on by `count`.
  void CommitInPlace(int64_t count) noexcept {
    position_ += count;
    if (position_ > size_) size_ = position_;
  }
  void SkipRead(int64_t count) noexcept { position_ += count; }
  // Makes room for `count` bytes at the position (growing, and copying
  // shared bytes away), so that CanWriteInPlace(count) holds.
  void Reserve(int64_t count);
  // The memory, for a caller about to write its first `count` bytes (at
  // most the size) directly: while views share the block, the stream first
  // moves to a block of its own holding the bytes after those.
  uint8_t* MemoryToOverwrite(int64_t count);

  // This stream becomes a read-only view of `size` bytes of `source`
  // starting at `offset`; it shares the bytes and keeps them alive.
  void MakeView(MemStream& source, int64_t offset, int64_t size);
  // Replaces the content by `block` (adopted) holding `size` bytes.
  void AdoptBlock(MemBlock* block, int64_t size) noexcept;
  // Hands the block out (with its reference) and leaves the stream empty.
  MemBlock* TakeBlock(int64_t& size) noexcept;

 protected:
  // The capacity to allocate for a request of `new_capacity` bytes.
  virtual int64_t ChooseCapacity(int64_t new_capacity);
  // Whether a smaller capacity keeps the current block.
  virtual bool KeepsBlockOnShrink() const { return false; }
  [[noreturn]] virtual void ThrowReadOnly() const;
  void SetCapacity(int64_t new_capacity);
  void Unshare();

  MemBlock* block_ = nullptr;
  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
  bool read_only_ = false;
  bool may_be_shared_ = false;  // views of the block may exist
  // Writes up to here may go straight to memory: the capacity, or 0 while
  // the stream is read-only or its block may be shared.
  int64_t write_limit_ = 0;
  void UpdateWriteLimit() noexcept {
    write_limit_ = (read_only_ || may_be_shared_) ? 0 : capacity_;
  }
};

}  // namespace vt

#endif  // VT_PACKETS_STREAM_H_
