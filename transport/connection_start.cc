/*
 * Holds received bytes in buffer_[begin_, end_) ahead of the reader. Wraps the transport's data
 * stream in a reader that either keeps one deadline or reads only bytes that have already arrived.
 * Also writes buffers whole and screens a peer's half key. TransportReader serves ReadAhead's
 * bytes first, and in ready-only mode refills it with one receive.
 */
#include "transport/connection_start.h"

#include <algorithm>
#include <cstring>

#include "common/lib/ticks.h"

namespace vt {

size_t ReadAhead::Take(void* out, size_t count) {
  const size_t n = std::min(count, Available());
  if (n > 0) {
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    // Emptying the buffer rewinds both indices, so the next Fill or PutBack has the whole
    // capacity.
    if (begin_ == end_) begin_ = end_ = 0;
  }
  return n;
}

void ReadAhead::PutBack(const void* data, size_t count) {
  if (count == 0) return;
  // Not enough room before begin_, so both parts go into a new buffer of at least the old
  // capacity: 3 bytes put back with begin_ 2 and 5 buffered gives end_ 8. end_ is set before
  // begin_ is reset while Available() still measures the old range.
  if (begin_ < count) {
    std::vector<uint8_t> joined(std::max(buffer_.size(), count + Available()));
    std::memcpy(joined.data(), data, count);
    if (Available() > 0) std::memcpy(joined.data() + count, buffer_.data() + begin_, Available());
    end_ = count + Available();
    begin_ = 0;
    buffer_.swap(joined);
    return;
  }
  begin_ -= count;
  std::memcpy(buffer_.data() + begin_, data, count);
}

int32_t ReadAhead::Fill(ByteStream& stream) {
  Clear();
  const int32_t want = static_cast<int32_t>(std::min<size_t>(buffer_.size(), 0x7FFFFFFF));
  const int32_t got = stream.Read(buffer_.data(), want);
  // A count above `want` is held to `want`; a failed or empty read leaves the buffer empty.
  if (got > 0) end_ = static_cast<size_t>(std::min(got, want));
  return got;
}

TransportReader::TransportReader(TTransportChannel& channel, uint32_t timeout_ms, bool ready_only,
                                 bool skip, ReadAhead* ahead)
    : channel_(channel),
      ahead_(ahead),
      start_(TickNow()),
      timeout_ms_(timeout_ms),
      ready_only_(ready_only),
      skip_next_check_(skip) {}

TransportReader TransportReader::WithDeadline(TTransportChannel& channel, uint32_t timeout_ms,
                                              ReadAhead* ahead) {
  return TransportReader(channel, timeout_ms, false, false, ahead);
}

TransportReader TransportReader::ReadyOnly(TTransportChannel& channel, bool first_known_ready,
                                           ReadAhead* ahead) {
  return TransportReader(channel, 0, true, first_known_ready, ahead);
}

int32_t TransportReader::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (ahead_ && ahead_->Available() > 0)
    return static_cast<int32_t>(ahead_->Take(buffer, static_cast<size_t>(count)));
  if (skip_next_check_) {
    skip_next_check_ = false;
  } else {
    int32_t wait = 0;
    if (!ready_only_) {
      const uint32_t spent = TickDiff(start_, TickNow());
      // The deadline counts from construction across all reads; once it has passed, a read returns
      // 0 without touching the transport.
      if (spent >= timeout_ms_) return 0;
      wait = static_cast<int32_t>(std::min<uint32_t>(timeout_ms_ - spent, 0x7FFFFFFF));
    }
    // The connection start looks at the bytes before it reads; the frame
    // reader reads at once and learns of the end from the read itself.
    const TTransportDataStatus status =
        ready_only_ ? channel_.WaitReadable(wait) : channel_.WaitDataReady(wait);
    if (status != dtDataReady) return 0;
  }
  ByteStream& stream = channel_.GetDataStream();
  int32_t got;
  // Receiving ahead only where the bytes after this read are frames too;
  // large reads go straight to their target.
  if (!ready_only_ || !ahead_ || static_cast<size_t>(count) >= ahead_->Capacity()) {
    got = stream.Read(buffer, count);
  } else {
    got = ahead_->Fill(stream);
    if (got > 0) got = static_cast<int32_t>(ahead_->Take(buffer, static_cast<size_t>(count)));
  }
  // In ready-only mode a read happens only after the transport reported itself readable, or the
  // caller said it was, so nothing delivered means the peer ended.
  if (got <= 0 && ready_only_) peer_ended_ = true;
  return got;
}

int32_t TransportReader::Write(const void* buffer, int32_t count) {
  return WriteAll(channel_.GetDataStream(), buffer, count > 0 ? static_cast<size_t>(count) : 0)
             ? count
             : -1;
}

bool WriteAll(ByteStream& stream, const void* buffer, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(count, 0x40000000));
    const int32_t put = stream.Write(p, want);
    // Nothing written, a failure, or more than asked stops the loop. Chunks are at most 2^30 bytes
    // so the count fits an int32.
    if (put <= 0 || put > want) return false;
    p += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool AcceptablePeerHalfKey(const TLargeNumber& half_key, const TGInt& modulus) {
  TGInt value = half_key.Number();
  // An empty limb array counts as a missing half key; it is tested before Normalize.
  if (value.Limbs().empty()) return false;
  value.Normalize();
  if (value.IsZero() || value.IsNegative()) return false;
  if (value == TGInt::FromUInt64(1)) return false;
  // value >= B - 1  <=>  value + 1 > B - 1 + 1; compare through the limbs.
  TGInt b_minus_1 = modulus;
  b_minus_1.Normalize();
  // B is odd, so B - 1 only clears the lowest bit of the lowest limb.
  b_minus_1.MutableLimbs()[0] -= 1;
  const TNumberArray& v = value.Limbs();
  const TNumberArray& m = b_minus_1.Limbs();
  // With both normalized, the shorter limb array is the smaller number; equal lengths compare limb
  // by limb from the most significant down.
  if (v.size() != m.size()) return v.size() < m.size();
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i] != m[i]) return v[i] < m[i];
  }
  return false;  // equal to B - 1
}

}  // namespace vt
