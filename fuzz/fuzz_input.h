// Fuzz bytes as the packet readers meet them from the wire: a raw packet over
// the bytes, positioned at its start, and the two readers' entry points for
// targets that only go on with what was accepted.
//
// Thread-safety: each call works on its own packet.
#ifndef VT_FUZZ_FUZZ_INPUT_H_
#define VT_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>

#include "packets/packet.h"
#include "packets/raw_packet.h"

namespace vt {

inline RefPtr<IRawPacket> RawFromFuzzBytes(const uint8_t* data, size_t size) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->PutBuff(data, static_cast<int>(size));
  raw->Reset();
  return raw;
}

// The binary reader's value; false when it refused the bytes (a clear error
// is what refusal must look like: anything else escapes and stops the run).
inline bool ReadFuzzValue(const uint8_t* data, size_t size, Variant& value) {
  try {
    RawFromFuzzBytes(data, size)->GetAsVar(value);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// The binary reader's packet (null when the bytes hold no packet); false when
// it refused the bytes.
inline bool ReadFuzzPacket(const uint8_t* data, size_t size, PacketPtr& packet) {
  try {
    packet = RawFromFuzzBytes(data, size)->GetAsPacket();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace vt

#endif  // VT_FUZZ_FUZZ_INPUT_H_
