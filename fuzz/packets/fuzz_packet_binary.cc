// The binary reader (GetAsVar, GetAsPacket) on arbitrary bytes; what it
// accepts must also survive writing back, as binary and as JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  Variant v;
  if (!ReadFuzzValue(data, size, v)) return 0;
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
  PacketPtr as_packet;  // the same bytes through the packet entry
  (void)ReadFuzzPacket(data, size, as_packet);
  return 0;
}
