// Pieces both sides of the connection start use: a time-limited view of the
// transport's stream, whole writes, and the check of a peer's half key.
//
// Thread-compatible.
#ifndef VT_TRANSPORT_CONNECTION_START_H_
#define VT_TRANSPORT_CONNECTION_START_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/large_number.h"
#include "transport/transport_channel.h"

namespace vt {

// Bytes received from the transport ahead of the reader that wants them:
// one receive takes whatever has arrived (up to the capacity), so that a
// frame's header and payload, or several small frames, cost one system call
// rather than one each.
class ReadAhead {
 public:
  explicit ReadAhead(size_t capacity) : buffer_(capacity) {}

  size_t Available() const { return end_ - begin_; }
  // Copies up to `count` buffered bytes out; returns how many.
  size_t Take(void* out, size_t count);
  // One receive into the empty buffer; returns the stream's result.
  int32_t Fill(ByteStream& stream);
  void Clear() { begin_ = end_ = 0; }
  // Puts bytes back in front of the buffered ones.
  void PutBack(const void* data, size_t count);
  size_t Capacity() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The transport's data stream as the channel reads it, in one of two modes.
// WithDeadline: one deadline for all reads; a read waits for data only while
// time is left and delivers nothing afterwards, so a peer that dribbles
// bytes cannot stretch a sequence of reads past the deadline. It never reads
// more than asked. ReadyOnly: never waits; a read delivers only bytes that
// have already arrived (the first read of a batch may skip that test when
// the caller has just seen the transport readable) and receives ahead into
// `ahead`; the end of the stream shows in PeerEnded.
// Both serve bytes already in `ahead` first.
class TransportReader : public ByteStream {
 public:
  static TransportReader WithDeadline(TTransportChannel& channel, uint32_t timeout_ms,
                                      ReadAhead* ahead = nullptr);
  static TransportReader ReadyOnly(TTransportChannel& channel, bool first_known_ready,
                                   ReadAhead* ahead = nullptr);

  int32_t Read(void* buffer, int32_t count) override;
  // ReadyOnly: a read of a transport that had just reported itself readable
  // delivered nothing, so the peer has closed (or the connection failed).
  bool PeerEnded() const { return peer_ended_; }
  // Continues until all is written or the stream takes nothing.
  int32_t Write(const void* buffer, int32_t count) override;

 private:
  TransportReader(TTransportChannel& channel, uint32_t timeout_ms, bool ready_only, bool skip,
                  ReadAhead* ahead);

  TTransportChannel& channel_;
  ReadAhead* ahead_;
  uint32_t start_;
  uint32_t timeout_ms_;
  bool ready_only_;
  bool skip_next_check_;
  bool peer_ended_ = false;
};

// Writes all `count` bytes, continuing after short writes; false when the
// stream stops taking bytes.
bool WriteAll(ByteStream& stream, const void* buffer, size_t count);

// A half key whose shared secret would be known to anyone: missing, negative,
// 0, 1, or at least the modulus minus 1 (B-1 has order 2). `modulus` is the
// agreement's B.
bool AcceptablePeerHalfKey(const TLargeNumber& half_key, const TGInt& modulus);

}  // namespace vt

#endif  // VT_TRANSPORT_CONNECTION_START_H_
