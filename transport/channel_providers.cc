/*
 * Keeps a process-wide table from channel names, matched in any letter case, to functions that
 * make client message channels. Registration appends under the registry lock. Look-up copies the
 * matching function under that lock and calls it after the lock is released.
 */
#include "transport/channel_providers.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/lib/long_lived.h"
#include "packets/packet.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "transport/ip_transport_channel.h"
#include "transport/stream_message_channel.h"

namespace vt {

namespace {

struct TChannelProvider {
  std::string name;
  TChannelProviderFunction provider;
};

struct Registry {
  // Seeded in the constructor, so "TCP" is found before any registration, and a later registration
  // of that name is ignored.
  Registry() { providers.push_back({"TCP", &NewTcpClientChannel}); }
  Mutex mu;
  std::vector<TChannelProvider> providers;
};

// Made on first use and never destroyed, so channels made during other
// modules' shut-down still find it.
LongLived<Registry> g_registry;
Registry& TheRegistry() { return g_registry.Get(); }

}  // namespace

ClientMessageChannelPtr NewTcpClientChannel() {
  return ClientMessageChannelPtr(static_cast<IClientMessageChannel*>(
      new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), "RAW", 0)));
}

void TClientMessageChannelProviders::RegisterChannelProvider(std::string_view channel_name,
                                                             TChannelProviderFunction provider) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const TChannelProvider& p : r.providers) {
    // A name already present in any letter case keeps its first provider; the new one is dropped
    // without notice.
    if (EqualsIgnoreAsciiCase(p.name, channel_name)) return;
  }
  r.providers.push_back({std::string(channel_name), std::move(provider)});
}

ClientMessageChannelPtr TClientMessageChannelProviders::ClientChannel(
    std::string_view channel_name) {
  TChannelProviderFunction provider;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const TChannelProvider& p : r.providers) {
      if (EqualsIgnoreAsciiCase(p.name, channel_name)) {
        provider = p.provider;
        break;
      }
    }
  }
  // The copied function runs outside the lock, so a provider may itself use the registry; an
  // unknown name or an empty function yields null.
  return provider ? provider() : nullptr;
}

}  // namespace vt
