// The server side of the connection start (hello and format lines, the
// client's half key) and the frames that follow, over input split into
// pieces. The first byte picks the cipher offered, the second the piece
// sizes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/transport/memory_transport.h"
#include "transport/server_stream_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const vt::TEncryptionType cipher = static_cast<vt::TEncryptionType>(data[0] & 3);
  const std::string pieces(reinterpret_cast<const char*>(data + 1), 1);
  auto transport = std::make_unique<vt::fuzzing::MemoryTransport>(data + 2, size - 2, pieces);
  vt::RefPtr<vt::ServerStreamChannel> channel(new vt::ServerStreamChannel(std::move(transport)));
  vt::ServerStartOptions options;
  options.accept_hello = [](std::string_view hello) { return hello == "MORVEX HALVORA 15"; };
  options.encryption = cipher;
  if (channel->Accept(options) != vt::ServerStartResult::kAccepted) return 0;
  vt::PacketPtr packet;
  for (int calls = 0; calls < 1000; ++calls) {
    if (!channel->ReadChannelData(0, packet)) break;
  }
  return 0;
}
