/*
 * Implements the Snappy and zlib block functions over ByteBlock, a move-only holder of one
 * MemBlock reference whose used size may be below its capacity. Decompression bounds its output
 * before trusting the input. Snappy checks the stated length against SnappyExpansionBound. zlib
 * grows the buffer only as inflate fills it, up to the declared length. Failures throw Exception
 * with the header's messages, and Inflater ends the zlib state on every exit.
 */
#include "packets/block_compression.h"

#include <snappy-c.h>
#include <zlib.h>

#include <string>

#include "common/lib/exceptions.h"

namespace vt {
namespace {

// Bytes a Snappy block of `compressed` bytes can expand to at most (a
// 3-byte copy element yields 64 bytes).
uint64_t SnappyExpansionBound(size_t compressed) {
  // For example, a 10-byte block may state at most 10 * 22 + 64 = 284 bytes.
  return static_cast<uint64_t>(compressed) * 22 + 64;
}

[[noreturn]] void ThrowCompressionError(int status) {
  throw Exception(std::string(kErrorCompressingData) + " (" + std::to_string(status) + ")");
}

[[noreturn]] void ThrowDecompressionError() { throw Exception(kErrorDecompressingData); }

// The inflate state, ended on every way out.
class Inflater {
 public:
  Inflater() {
    // A failed init throws from the constructor, so the destructor never calls inflateEnd on a
    // stream that was not set up.
    if (inflateInit(&stream_) != Z_OK) ThrowDecompressionError();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
  if (this != &other) {
    // The held reference is released before the other's is taken, and the source is left empty so
    // its destructor releases nothing.
    if (block_) block_->Release();
    block_ = other.block_;
    size_ = other.size_;
    other.block_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void ByteBlock::Reallocate(int64_t capacity) {
  block_ = block_ ? MemBlock::Resize(block_, capacity) : MemBlock::Allocate(capacity);
  // Shrinking below the used size cuts size_ to the new capacity.
  if (size_ > capacity) size_ = capacity;
}

MemBlock* ByteBlock::Take(int64_t& size) noexcept {
  MemBlock* b = block_;
  size = size_;
  block_ = nullptr;
  size_ = 0;
  return b;
}

size_t SnappyMaxCompressedLength(size_t len) noexcept { return snappy_max_compressed_length(len); }

size_t SnappyCompress(const void* data, size_t len, char* out) {
  // out_len starts as the room the caller promised, and snappy_compress replaces it with the bytes
  // written.
  size_t out_len = snappy_max_compressed_length(len);
  const snappy_status st = snappy_compress(static_cast<const char*>(data), len, out, &out_len);
  if (st != SNAPPY_OK) ThrowCompressionError(static_cast<int>(st));
  return out_len;
}

uint64_t SnappyUncompressedLength(const char* block, size_t len) {
  uint64_t ulen = 0;
  // Decodes a little-endian base-128 varint: seven bits per byte, low group first, with a set high
  // bit meaning another byte follows. For example, 0x96 0x01 gives 0x16 | 1 << 7 = 150. Running
  // past len, a sixth byte, or a fifth byte of 16 or more throws.
  for (size_t i = 0;; ++i) {
    if (i >= len || i >= 5) throw Exception(kErrorGettingCompressedLength);
    const auto b = static_cast<uint8_t>(block[i]);
    if (i == 4 && b >= 16) throw Exception(kErrorGettingCompressedLength);
    ulen |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return ulen;
  }
}

ByteBlock SnappyUncompress(const char* block, size_t len) {
  const uint64_t ulen = SnappyUncompressedLength(block, len);
  // Refusing here keeps a forged length varint from reserving memory the block could never fill.
  if (ulen > SnappyExpansionBound(len)) ThrowDecompressionError();
  ByteBlock out(static_cast<int64_t>(ulen));
  size_t out_len = static_cast<size_t>(ulen);
  // A result shorter than the stated length counts as corruption too.
  if (snappy_uncompress(block, len, reinterpret_cast<char*>(out.data()), &out_len) != SNAPPY_OK ||
      out_len != ulen) {
    ThrowDecompressionError();
  }
  out.Resize(static_cast<int64_t>(ulen));
  return out;
}

ByteBlock ZlibCompress(const void* data, size_t len) {
  // compressBound gives worst-case room, so compress2 does not run out of output, and out_len
  // becomes the stream's real length.
  uLongf out_len = compressBound(static_cast<uLong>(len));
  ByteBlock out(static_cast<int64_t>(out_len));
  const int rc = compress2(out.data(), &out_len, static_cast<const Bytef*>(data),
                           static_cast<uLong>(len), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) ThrowCompressionError(rc);
  out.Resize(static_cast<int64_t>(out_len));
  return out;
}

ByteBlock ZlibUncompress(const uint8_t* src, size_t avail, int64_t expected, size_t& consumed) {
  consumed = 0;
  Inflater inflater;
  z_stream& zs = inflater.stream();
  // Output starts at no more than 64 KiB and doubles toward expected; for example, expected 200000
  // grows 65536, 131072, 200000.
  int64_t cap = expected < 65536 ? expected : 65536;
  ByteBlock out(cap);
  zs.next_in = const_cast<Bytef*>(src);
  // avail_in is a 32-bit count, so at most 0x7FFFFFFF bytes of src are offered.
  zs.avail_in = avail > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uInt>(avail);
  for (;;) {
    const int64_t produced = static_cast<int64_t>(zs.total_out);
    if (produced == cap) {
      if (cap == expected) {
        // All declared bytes are out; the stream must end without more.
        Bytef probe;
        zs.next_out = &probe;
        zs.avail_out = 1;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Z_STREAM_END with the probe byte untouched means the stream ended exactly at expected;
        // an extra byte or an unfinished stream throws.
        if (rc == Z_STREAM_END && zs.avail_out == 1) break;
        ThrowDecompressionError();
      }
      const int64_t next = cap * 2 < expected ? cap * 2 : expected;
      out.Reallocate(next);
      cap = next;
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(cap - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only reports that no progress was possible; the avail_out check below decides.
    if (rc != Z_OK && rc != Z_BUF_ERROR) ThrowDecompressionError();
    // Without output room used up, inflate stopped for want of input.
    if (zs.avail_out != 0) ThrowDecompressionError();
  }
  // A stream that ends before the declared length fails here.
  if (static_cast<int64_t>(zs.total_out) != expected) ThrowDecompressionError();
  // total_in tells the caller where the stream ended within src.
  consumed = static_cast<size_t>(zs.total_in);
  out.Resize(expected);
  return out;
}

}  // namespace vt
