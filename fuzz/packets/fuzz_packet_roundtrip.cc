// Binary -> JSON -> binary: a packet the binary reader accepts and the JSON
// writer can write (raw packet values have no JSON form) reads back from that
// JSON, and the packet read there writes as binary and reads back again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"

namespace {

// Nesting of a value as the binary reader counts it (the value is level 1).
int Depth(const vt::Variant& v) {
  using namespace vt;
  int inner = 0;
  if (IPacket* p = PacketOfValue(v)) {
    for (const Variant& c : PacketObject(p)->Items()) {
      const int d = Depth(c);
      if (d > inner) inner = d;
    }
  } else if (v.Type() == (kVarArray | kVarVariant) || v.Type() == (kVarArray | kVarOleStr)) {
    const VarArray* a = v.Array();
    for (size_t i = 0; i < a->Count(); ++i) {
      const int d = Depth(a->Items()[i]);
      if (d > inner) inner = d;
    }
  }
  return inner + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  PacketPtr p;
  if (!ReadFuzzPacket(data, size, p)) return 0;
  if (!p) return 0;
  std::string json;
  try {
    json = PacketAsJSON(p);
  } catch (const Exception&) {
    return 0;  // raw packet values, or arrays at the nesting limit
  }
  PacketPtr q;
  try {
    q = PacketFromJSON(json);
  } catch (const Exception&) {
    // The JSON form maps some shapes one level deeper (a typed packet of
    // several values reads back as a typed packet holding their array), so
    // only packets far from the nesting limit must come back.
    if (Depth(p->AsVariant()) <= kMaxPacketNesting / 2) __builtin_trap();
    return 0;
  }
  if (!q) __builtin_trap();  // the writer's text of a packet is an object or array
  RefPtr<IRawPacket> out = NewRawPacket(q->DataSize() + 32, true);
  try {
    out->PutVar(q->AsVariant());
  } catch (const Exception&) {
    __builtin_trap();  // JSON never yields a packet the binary form cannot carry
  }
  // The buffer was sized from an estimate: the message is what was written.
  const int64_t written = out->Pos();
  out->set_Size(written);
  out->Reset();
  try {
    Variant back;
    out->GetAsVar(back);
    if (out->Pos() != written) __builtin_trap();
  } catch (const Exception&) {
    __builtin_trap();
  }
  return 0;
}
