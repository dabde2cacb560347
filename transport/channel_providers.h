// The registry that makes client message channels by name. "TCP" is
// registered when the module loads: a client channel over a new IP transport
// channel, packet format "RAW", default frame size.
//
// Thread-safe: registration and look-up take the registry's lock; the
// providers are called outside it.
#ifndef VT_TRANSPORT_CHANNEL_PROVIDERS_H_
#define VT_TRANSPORT_CHANNEL_PROVIDERS_H_

#include <functional>
#include <string_view>

#include "transport/message_channel_intf.h"

namespace vt {

using TChannelProviderFunction = std::function<ClientMessageChannelPtr()>;

class TClientMessageChannelProviders {
 public:
  // Adds the provider unless the name (in any case) is already registered;
  // the first registration of a name stays.
  static void RegisterChannelProvider(std::string_view channel_name,
                                      TChannelProviderFunction provider);
  // A new channel from the provider of that name (any case); null when the
  // name is not registered.
  static ClientMessageChannelPtr ClientChannel(std::string_view channel_name);
};

// The "TCP" provider's channel, for callers that want one directly.
ClientMessageChannelPtr NewTcpClientChannel();

}  // namespace vt

#endif  // VT_TRANSPORT_CHANNEL_PROVIDERS_H_
