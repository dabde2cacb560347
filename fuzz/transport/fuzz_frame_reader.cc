// The receiving side of the message channel: frames, large-message
// reassembly, decompression and packet decoding, over input split into
// pieces. The first byte picks the piece sizes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/transport/memory_transport.h"
#include "transport/stream_message_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string pieces(reinterpret_cast<const char*>(data), 1);
  auto transport = std::make_unique<vt::fuzzing::MemoryTransport>(data + 1, size - 1, pieces);
  vt::RefPtr<vt::TStreamMessageDataClientChannel> channel(
      new vt::TStreamMessageDataClientChannel(std::move(transport), "RAW", 0));
  // Small bounds so that the limits are reached within the fuzzer's inputs.
  vt::ChannelLimits limits;
  limits.max_pending_bytes = 1 << 20;
  limits.max_pending_messages = 8;
  channel->SetLimits(limits);
  vt::PacketPtr packet;
  for (int calls = 0; calls < 100000; ++calls) {
    if (!channel->ReadChannelData(0, packet)) break;
  }
  return 0;
}
