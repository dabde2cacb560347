#include "transport/connection_start.h"

#include <algorithm>

#include "common/lib/ticks.h"

namespace vt {

TransportReader::TransportReader(TTransportChannel& channel, uint32_t timeout_ms, bool ready_only,
                                 bool skip)
    : channel_(channel),
      start_(TickNow()),
      timeout_ms_(timeout_ms),
      ready_only_(ready_only),
      skip_next_check_(skip) {}

TransportReader TransportReader::WithDeadline(TTransportChannel& channel, uint32_t timeout_ms) {
  return TransportReader(channel, timeout_ms, false, false);
}

TransportReader TransportReader::ReadyOnly(TTransportChannel& channel, bool first_known_ready) {
  return TransportReader(channel, 0, true, first_known_ready);
}

int32_t TransportReader::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (skip_next_check_) {
    skip_next_check_ = false;
  } else {
    int32_t wait = 0;
    if (!ready_only_) {
      const uint32_t spent = TickDiff(start_, TickNow());
      if (spent >= timeout_ms_) return 0;
      wait = static_cast<int32_t>(std::min<uint32_t>(timeout_ms_ - spent, 0x7FFFFFFF));
    }
    if (channel_.WaitDataReady(wait) != dtDataReady) return 0;
  }
  return channel_.GetDataStream().Read(buffer, count);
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
    if (put <= 0 || put > want) return false;
    p += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool AcceptablePeerHalfKey(const TLargeNumber& half_key, const TGInt& modulus) {
  TGInt value = half_key.Number();
  if (value.limbs().empty()) return false;
  value.Normalize();
  if (value.IsZero() || value.IsNegative()) return false;
  if (value == TGInt::FromUInt64(1)) return false;
  // value >= B - 1  <=>  value + 1 > B - 1 + 1; compare through the limbs.
  TGInt b_minus_1 = modulus;
  b_minus_1.Normalize();
  // B is odd, so B - 1 only clears the lowest bit of the lowest limb.
  b_minus_1.mutable_limbs()[0] -= 1;
  const TNumberArray& v = value.limbs();
  const TNumberArray& m = b_minus_1.limbs();
  if (v.size() != m.size()) return v.size() < m.size();
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i] != m[i]) return v[i] < m[i];
  }
  return false;  // equal to B - 1
}

}  // namespace vt
