// Compressed blocks of the binary encoding: Snappy's raw block format, which
// the message channel applies on the wire, and a zlib stream. The functions
// work on plain bytes, so the channel makes and reads Snappy blocks without a
// packet writer; the writer adds its 4-byte length header around them.
//
// Contract on input from outside: a corrupt Snappy block fails with
// kErrorGettingCompressedLength (its length varint) or kErrorDecompressingData,
// a corrupt or short zlib stream with kErrorDecompressingData. Nothing is read
// outside the input, and no more is allocated than a Snappy block can expand
// to or a zlib stream actually delivers.
//
// Thread safety: the functions keep no state; a ByteBlock is used by one
// thread at a time.
#ifndef VT_PACKETS_BLOCK_COMPRESSION_H_
#define VT_PACKETS_BLOCK_COMPRESSION_H_

#include <cstddef>
#include <cstdint>

#include "packets/stream.h"

namespace vt {

// The compressor's status follows in parentheses: "Data compression error (1)".
inline constexpr char kErrorCompressingData[] = "Data compression error";
inline constexpr char kErrorGettingCompressedLength[] = "Error getting compressed length";
inline constexpr char kErrorDecompressingData[] = "Error decompressing data";

// Bytes in a counted memory block, owned until taken: a memory stream adopts
// the block without a copy (MemStream::AdoptBlock).
class ByteBlock {
 public:
  ByteBlock() = default;
  // Room for `capacity` bytes, none of them used yet; throws StreamError.
  explicit ByteBlock(int64_t capacity) : block_(MemBlock::Allocate(capacity)) {}
  ByteBlock(ByteBlock&& other) noexcept : block_(other.block_), size_(other.size_) {
    other.block_ = nullptr;
    other.size_ = 0;
  }
  ByteBlock& operator=(ByteBlock&& other) noexcept;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock() {
    if (block_) block_->Release();
  }

  uint8_t* data() noexcept { return block_ ? block_->bytes() : nullptr; }
  int64_t size() const noexcept { return size_; }
  int64_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  bool empty() const noexcept { return size_ == 0; }
  // Moves the block to `capacity` bytes, keeping the used ones.
  void Reallocate(int64_t capacity);
  // The first `size` bytes (at most the capacity) are the content.
  void Resize(int64_t size) noexcept { size_ = size; }
  // Hands the block over with its reference; this one is left empty.
  MemBlock* Take(int64_t& size) noexcept;

 private:
  MemBlock* block_ = nullptr;
  int64_t size_ = 0;
};

// Room a Snappy block of `len` input bytes may need.
size_t SnappyMaxCompressedLength(size_t len) noexcept;
// Compresses `len` bytes into `out`, which has room for
// SnappyMaxCompressedLength(len) bytes; returns the block's length. Throws
// Exception kErrorCompressingData with the compressor's status.
size_t SnappyCompress(const void* data, size_t len, char* out);
// The uncompressed length a Snappy block states in its leading varint (at
// most five bytes, the fifth below 16); throws kErrorGettingCompressedLength.
uint64_t SnappyUncompressedLength(const char* block, size_t len);
// A whole Snappy block decompressed; a stated length larger than the block
// can expand to is refused before anything is allocated.
ByteBlock SnappyUncompress(const char* block, size_t len);

// A zlib stream (RFC 1950, default level) of `len` bytes.
ByteBlock ZlibCompress(const void* data, size_t len);
// Inflates exactly `expected` bytes from the zlib stream at `src` (of which
// `avail` bytes may be read); the output grows as the stream delivers, so a
// false length costs nothing. `consumed` receives the stream's length.
ByteBlock ZlibUncompress(const uint8_t* src, size_t avail, int64_t expected, size_t& consumed);

}  // namespace vt

#endif  // VT_PACKETS_BLOCK_COMPRESSION_H_
