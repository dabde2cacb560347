// The server status reader on any reply a server can send: the RAW bytes of
// a frame's payload decoded as the client does, then read as a status.
// Nothing may crash; a reply that is not read leaves the defaults.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "packets/packet_formats.h"
#include "packets/raw_packet.h"
#include "server_client/hv_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->PutBuff(data, static_cast<int>(size));
  raw->Reset();
  PacketPtr reply;
  try {
    reply = TRAWPacketFormat::Class()->ChannelFormatToPacket(raw);
  } catch (const std::exception&) {
    return 0;  // the channel drops such frames before any reader sees them
  }
  THvStatusData status;
  if (!ReadHvStatus(reply, status) && (status.CurrentAtlasId != -1 || status.Data))
    __builtin_trap();
  return 0;
}
