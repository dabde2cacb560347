// The event manager's reader of event messages on any packet a server can
// push: the RAW bytes of a frame's payload decoded as the client does, then
// dispatched to subscribers of a few classes (one reads every value, one
// raises). Nothing may crash, and the reader must stop at the end of the
// packet whatever counts it claims.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "client/client_events.h"
#include "fuzz/fuzz_input.h"
#include "packets/packet_formats.h"
#include "packets/raw_packet.h"

namespace {

using namespace vt;

class Reader : public InterfacedObject<IClientEventSubscriber> {
 public:
  void ClientEvent(TCustomRemoteClient*, int32_t, const PacketPtr& data) override {
    while (!data->Eof()) (void)data->GetAsVar();
  }
};

class Raiser : public InterfacedObject<IClientEventSubscriber> {
 public:
  void ClientEvent(TCustomRemoteClient*, int32_t, const PacketPtr&) override {
    throw Exception("subscriber failed");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A client that never connects: subscriptions stay local.
  static TCustomRemoteClient* client = [] {
    auto* c = new TCustomRemoteClient("127.0.0.1", "1", "MORVEX HALVORA 15", "NONE");
    c->AddRef();
    c->SetAutoReconnect(false);
    return c;
  }();
  static TClientEventManager* manager = [] {
    auto* m = new TClientEventManager(client);
    m->AddRef();
    RefPtr<IClientEventSubscriber> reader(new Reader), raiser(new Raiser);
    for (int32_t event_class : {0, 1, 5, -1}) {
      m->Subscribe(event_class, raiser, false);
      m->Subscribe(event_class, reader, false);
    }
    return m;
  }();
  RefPtr<IRawPacket> raw = RawFromFuzzBytes(data, size);
  PacketPtr events;
  try {
    events = TRAWPacketFormat::Class()->ChannelFormatToPacket(raw);
  } catch (const std::exception&) {
    return 0;  // the channel closes the connection on these
  }
  if (!events) return 0;
  try {
    if (!manager->DispatchEvents(events)) __builtin_trap();
  } catch (const std::exception&) {
    // A malformed message is dropped by the caller.
  }
  return 0;
}
