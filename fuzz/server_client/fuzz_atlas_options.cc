// A peer's GetAll answer, decoded from arbitrary bytes, read as the groups of
// an atlas: either a clear error with the groups untouched, or groups that
// write and read back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"
#include "server_client/atlas_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  Variant v;
  if (!ReadFuzzValue(data, size, v)) return 0;
  RefPtr<TAtlasOptions> options(new TAtlasOptions(1));
  options->SetAsPacket(PacketFromJSON(R"([{"Name": "Kept", "Values": {"a": 1}}])"));
  try {
    options->SetAsPacket(VarToPacket(v));
  } catch (const Exception&) {
    if (options->GroupNames().size() != 1) __builtin_trap();
    return 0;
  }
  PacketPtr written = options->GetAsPacket();
  RefPtr<TAtlasOptions> back(new TAtlasOptions(2));
  back->SetAsPacket(written);  // what was read must read again
  if (back->GroupNames() != options->GroupNames()) __builtin_trap();
  for (const std::string& name : back->GroupNames()) {
    RefPtr<IAtlasOptionValues> group = back->GetValues(name);
    for (const RefPtr<IAtlasOption>& option : group->AllValues()) {
      try {
        (void)option->AsString("");
      } catch (const Exception&) {
        // Packets and arrays have no text form.
      }
    }
  }
  return 0;
}
