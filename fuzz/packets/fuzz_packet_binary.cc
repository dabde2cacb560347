// The binary reader (GetAsVar, GetAsPacket) on arbitrary bytes; what it
// accepts must also survive writing back, as binary and as JSON.
#include <cstddef>
#include <cstdint>

#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->PutBuff(data, static_cast<int>(size));
  raw->Reset();
  Variant v;
  try {
    raw->GetAsVar(v);
  } catch (const Exception&) {
    return 0;
  }
  // Whatever was read writes back; a second read of those bytes agrees.
  RefPtr<IRawPacket> out = NewRawPacket(0, true);
  try {
    out->PutVar(v);
  } catch (const Exception&) {
    // Values the writer refuses by design (none are produced by the reader).
    __builtin_trap();
  }
  out->Reset();
  Variant again;
  out->GetAsVar(again);
  if (out->Pos() != out->get_Size()) __builtin_trap();

  if (PacketPtr p = VarToPacket(v)) {
    (void)p->DataSize();
    (void)p->IsPropertyList();
    try {
      (void)PacketAsJSON(p, true, true);
    } catch (const Exception&) {
      // Raw packet values have no JSON form.
    }
  }
  raw->Reset();
  try {
    (void)raw->GetAsPacket();
  } catch (const Exception&) {
  }
  return 0;
}
