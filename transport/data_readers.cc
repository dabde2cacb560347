/*
 * Implements the resumable readers. TBuffReader fills a caller's range over as many stream reads
 * as it takes. TStrReader reads byte by byte up to a terminator or a size limit.
 * TRequestPacketReader drives one TBuffReader bound to its own header_ and another for the
 * payload.
 */
#include "transport/data_readers.h"

#include "common/lib/exceptions.h"

namespace vt {

void TBuffReader::Create(void* data, uint32_t len) {
  data_ = static_cast<uint8_t*>(data);
  len_ = len;
  Reset();
}

void TBuffReader::Reset() {
  pos_ = 0;
  // A zero-length target counts as complete at once, so Read on it raises.
  end_ = len_ == 0;
}

bool TBuffReader::Read(ByteStream& stream) {
  if (end_) throw Exception("Data already collected");
  const uint32_t missing = len_ - pos_;
  // The remainder is clamped to what an int32 count can ask for; later calls take the rest.
  const int32_t want = missing > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(missing);
  const int32_t got = stream.Read(data_ + pos_, want);
  if (got <= 0) return false;
  // A stream that reports more than it was asked for would move us past the
  // target; treat it as broken rather than trust the count.
  if (got > want) throw Exception("Stream read error");
  pos_ += static_cast<uint32_t>(got);
  if (pos_ >= len_) end_ = true;
  return true;
}

void TStrReader::Create(uint32_t max_size, uint8_t end_char) {
  value_.assign(max_size, 0);
  max_size_ = max_size;
  end_char_ = end_char;
  Reset();
}

void TStrReader::Reset() {
  pos_ = 0;
  end_ = max_size_ == 0;
}

bool TStrReader::Read(ByteStream& stream) {
  bool any = false;
  while (!end_) {
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1) break;
    any = true;
    if (byte == end_char_) {
      end_ = true;
      break;
    }
    value_[pos_++] = byte;
    // Reaching max_size completes the text without a terminator; the next byte stays in the
    // stream.
    if (pos_ >= max_size_) end_ = true;
  }
  return any;
}

std::string TStrReader::AsText() const {
  return std::string(reinterpret_cast<const char*>(value_.data()), pos_);
}

TRequestPacketReader::TRequestPacketReader(uint32_t init_size, uint32_t max_size)
    : buffer_(NewRawPacket(init_size > max_size ? max_size : init_size, false)),
      max_size_(max_size) {
  buffer_->NoShrink();
  // header_data_ writes straight into header_, which Reset clears in place rather than rebinding.
  header_data_.Create(header_);
}

void TRequestPacketReader::Reset() {
  stage_ = sHeader;
  header_ = THeader{};
  header_data_.Reset();
  buffer_data_ = TBuffReader();
  len_ = 0;
  target_used_ = false;
}

std::string TRequestPacketReader::TakePartialHeader() {
  // Once the header is complete there is nothing to hand back, and the reader is left as it is.
  if (stage_ != sHeader) return std::string();
  std::string bytes(reinterpret_cast<const char*>(&header_), header_data_.Collected());
  Reset();
  return bytes;
}

bool TRequestPacketReader::ReadPacket(ByteStream& stream) {
  // The target never offers memory, so every payload lands in the reader's own buffer.
  return ReadPacket(stream, [](uint32_t, uint32_t) -> uint8_t* { return nullptr; });
}

}  // namespace vt
