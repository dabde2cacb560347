// A transport channel over bytes in memory, for the fuzz targets: reads hand
// out the input in pieces whose sizes the input itself chooses, writes are
// kept, and the end of the input is a closed connection.
#ifndef VT_FUZZ_TRANSPORT_MEMORY_TRANSPORT_H_
#define VT_FUZZ_TRANSPORT_MEMORY_TRANSPORT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/transport_channel.h"

namespace vt::fuzzing {

class MemoryTransport : public TTransportChannel {
 public:
  // `piece_sizes` decides how many bytes each read may return (cycled);
  // `data` is what the peer sends.
  MemoryTransport(const uint8_t* data, size_t size, std::string piece_sizes)
      : data_(data), size_(size), pieces_(std::move(piece_sizes)) {
    if (pieces_.empty()) pieces_ = "\x40";
  }

  bool GetBlocking() const override { return true; }
  void SetBlocking(bool) override {}
  void Open() override {}
  void Close() override { connected_ = false; }
  SocketHandle GetHandle() const override { return kInvalidSocket; }
  void SetHandle(SocketHandle) override {}
  bool GetConnected() const override { return connected_; }
  TTransportDataStatus WaitDataReady(int) override {
    if (!connected_ || pos_ >= size_) return dtException;
    return dtDataReady;
  }
  ByteStream& GetDataStream() override { return stream_; }
  int GetTimeOut() const override { return timeout_; }
  void SetTimeOut(int value) override { timeout_ = value; }
  void SetBufferSize(int) override {}
  bool Connect() override { return connected_; }
  bool isAlive() override { return connected_; }
  bool IsValid() const override { return connected_; }
  void Disconnect() override { connected_ = false; }
  std::string GetURL() const override { return "127.0.0.1:1"; }
  void SetURL(const std::string&) override {}
  void SetWriteTimeOut(int) override {}
  void Interrupt() override { connected_ = false; }

  size_t written() const { return written_; }

 private:
  class Stream : public ByteStream {
   public:
    explicit Stream(MemoryTransport& owner) : owner_(owner) {}
    int32_t Read(void* buffer, int32_t count) override {
      MemoryTransport& t = owner_;
      if (!t.connected_ || t.pos_ >= t.size_ || count <= 0) return 0;
      const size_t piece =
          1 + static_cast<uint8_t>(t.pieces_[t.next_piece_++ % t.pieces_.size()]) * 64;
      const size_t n = std::min({piece, t.size_ - t.pos_, static_cast<size_t>(count)});
      std::memcpy(buffer, t.data_ + t.pos_, n);
      t.pos_ += n;
      return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t count) override {
      if (!owner_.connected_) return -1;
      owner_.written_ += static_cast<size_t>(count);
      return count;
    }

   private:
    MemoryTransport& owner_;
  };

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string pieces_;
  size_t next_piece_ = 0;
  size_t written_ = 0;
  int timeout_ = 0;
  bool connected_ = true;
  Stream stream_{*this};
};

}  // namespace vt::fuzzing

#endif  // VT_FUZZ_TRANSPORT_MEMORY_TRANSPORT_H_
