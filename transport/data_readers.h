// Resumable readers for protocol bytes arriving on a stream in pieces: a
// fixed number of bytes (TBuffReader, TVarReader), a short terminated text
// (TStrReader) and a whole frame (TRequestPacketReader). Each Read call does
// at most what the stream hands over now and keeps its place for the next
// call, so a reader never needs the whole input at once.
//
// Frame layout (little-endian):
//   Len    4 bytes  payload length + 4
//   Flags  4 bytes  see transport/frame.h
//   payload
//
// Contract on input from outside: a header whose Len is below 4 or leaves a
// payload above the reader's maximum raises Exception "Invalid packet size"
// before anything is allocated for it; the payload buffer never grows beyond
// that maximum.
//
// Thread-compatible: one reader is used by one thread at a time.
#ifndef VT_TRANSPORT_DATA_READERS_H_
#define VT_TRANSPORT_DATA_READERS_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/lib/exceptions.h"
#include "packets/raw_packet.h"
#include "transport/byte_stream.h"

namespace vt {

// Collects `len` bytes into memory owned by the caller.
class TBuffReader {
 public:
  TBuffReader() = default;
  TBuffReader(void* data, uint32_t len) { Create(data, len); }

  void Create(void* data, uint32_t len);
  // One stream read into the missing range. Returns whether it delivered
  // bytes. Raises Exception "Data already collected" when complete.
  bool Read(ByteStream& stream);
  void Reset();

  bool Complete() const { return end_; }
  uint32_t Collected() const { return pos_; }
  uint32_t Wanted() const { return len_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t len_ = 0;
  uint32_t pos_ = 0;
  bool end_ = false;
};

// Collects one value of a fixed-size record type, bytes as they arrive.
template <class T>
class TVarReader {
  static_assert(std::is_trivially_copyable_v<T>, "a record read as raw bytes");

 public:
  TVarReader() = default;
  explicit TVarReader(T& value) { Create(value); }

  void Create(T& value) { data_.Create(&value, sizeof(T)); }
  bool Read(ByteStream& stream) { return data_.Read(stream); }
  void Reset() { data_.Reset(); }
  bool Complete() const { return data_.Complete(); }
  uint32_t Collected() const { return data_.Collected(); }

 private:
  TBuffReader data_;
};

// Collects a short text up to a terminator byte or `max_size` bytes.
class TStrReader {
 public:
  TStrReader() = default;
  TStrReader(uint32_t max_size, uint8_t end_char) { Create(max_size, end_char); }

  void Create(uint32_t max_size, uint8_t end_char);
  // Single-byte reads while not complete and the stream delivers. The
  // terminator is consumed and not kept. Returns whether any byte was read.
  bool Read(ByteStream& stream);
  void Reset();

  bool Complete() const { return end_; }
  // The collected bytes as they arrived (8-bit text).
  std::string AsText() const;

 private:
  std::vector<uint8_t> value_;
  uint32_t pos_ = 0;
  uint32_t max_size_ = 0;
  uint8_t end_char_ = 0;
  bool end_ = false;
};

// Collects one frame: header, then payload into a buffer kept for the
// reader's life (grown on demand up to the maximum, never shrunk).
class TRequestPacketReader {
 public:
  struct THeader {
    uint32_t Len;
    uint32_t Flags;
  };
  static_assert(sizeof(THeader) == 8);
  enum TStage { sHeader, sData };

  // `init_size`: the buffer's first size; `max_size`: the largest payload
  // accepted.
  TRequestPacketReader(uint32_t init_size, uint32_t max_size);

  // Reads while the stream delivers. True when a frame became complete: its
  // payload is the first Len() bytes of Buffer(), whose position is 0; the
  // reader is then ready for the next header. False when a read delivered
  // nothing; the partial frame is kept. Raises Exception
  // "Invalid packet size" for a bad header, and passes on stream exceptions.
  bool ReadPacket(ByteStream& stream);
  // The same with a place of the caller's for the payload: once a header is
  // complete, `target(flags, len)` gives memory for its `len` payload bytes,
  // or null for the reader's buffer (it may raise, which ReadPacket passes
  // on). TargetUsed then tells where the frame went.
  template <class Target>
  bool ReadPacket(ByteStream& stream, Target&& target);
  bool TargetUsed() const { return target_used_; }
  void Reset();

  // Payload length of the frame being read or just completed.
  uint32_t Len() const { return len_; }
  uint32_t Flags() const { return header_.Flags; }
  const RefPtr<IRawPacket>& Buffer() const { return buffer_; }
  // The bytes of a header begun but not complete, handed back as they came
  // (a reader that finds other bytes than frames takes them over); the
  // reader starts over. Empty once the header is complete.
  std::string TakePartialHeader();
  // Somewhere inside a frame (some header or payload bytes read).
  bool InFrame() const { return stage_ == sData || header_data_.Collected() > 0; }

 private:
  TStage stage_ = sHeader;
  THeader header_{};
  TVarReader<THeader> header_data_;
  TBuffReader buffer_data_;
  RefPtr<IRawPacket> buffer_;
  uint32_t max_size_;
  uint32_t len_ = 0;
  bool target_used_ = false;
};

template <class Target>
bool TRequestPacketReader::ReadPacket(ByteStream& stream, Target&& target) {
  for (;;) {
    if (stage_ == sHeader) {
      if (!header_data_.Read(stream)) return false;
      if (!header_data_.Complete()) continue;
      // Len counts the flags word too; below 4 or past the maximum it is
      // refused before anything is sized from it.
      if (header_.Len < 4 || header_.Len - 4 > max_size_) throw Exception("Invalid packet size");
      len_ = header_.Len - 4;
      uint8_t* place = target(header_.Flags, len_);
      target_used_ = place != nullptr;
      if (!place) {
        if (buffer_->get_Size() < static_cast<int64_t>(len_)) buffer_->set_Size(len_);
        place = buffer_->RawData();
      }
      buffer_data_.Create(place, len_);
      stage_ = sData;
    }
    if (!buffer_data_.Complete() && !buffer_data_.Read(stream)) return false;
    if (buffer_data_.Complete()) {
      buffer_->Reset();
      stage_ = sHeader;
      header_data_.Reset();
      return true;
    }
  }
}

}  // namespace vt

#endif  // VT_TRANSPORT_DATA_READERS_H_
