// PacketFromJSON on arbitrary text; accepted documents write back as JSON and
// as binary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  PacketPtr p;
  try {
    p = PacketFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    return 0;
  }
  if (!p) return 0;
  const std::string text = PacketAsJSON(p, false, false);
  (void)PacketAsJSON(p, true, true);
  // The compact text is JSON again.
  try {
    (void)PacketFromJSON(text);
  } catch (const Exception&) {
    __builtin_trap();
  }
  RefPtr<IRawPacket> raw = NewRawPacket(p->DataSize() + 32, true);
  raw->PutVar(p->AsVariant());
  raw->Reset();
  Variant back;
  raw->GetAsVar(back);
  return 0;
}
