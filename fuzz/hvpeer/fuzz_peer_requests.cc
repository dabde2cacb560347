// hvpeer's request answers on any packet a client can send: the RAW bytes
// of a frame's payload decoded as the server does, then answered. Nothing
// may crash, and every refusal must still be a well-formed response.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_input.h"
#include "packets/packet_formats.h"
#include "packets/raw_packet.h"
#include "tools/hvpeer/peer_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  static hvpeer::PeerState* state = [] {
    hvpeer::PeerSettings settings;
    settings.users["admin"] = "pw";
    return new hvpeer::PeerState(settings);
  }();
  RefPtr<IRawPacket> raw = RawFromFuzzBytes(data, size);
  PacketPtr request;
  try {
    request = TRAWPacketFormat::Class()->ChannelFormatToPacket(raw);
  } catch (const std::exception&) {
    return 0;  // the channel closes the connection on these
  }
  hvpeer::RequestOutcome outcome;
  PacketPtr response = hvpeer::Answer(*state, 1, request, outcome);
  if (response) {
    response->Reset();
    if (response->GetCount() < 2) __builtin_trap();
    // The response writes as the channel would send it.
    (void)TRAWPacketFormat::Class()->PacketToChannelFormat(response);
  }
  return 0;
}
