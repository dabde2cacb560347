// Host names and address texts to socket addresses, through the system's
// resolver; the one place the project calls it for a host.
//
// Thread-safety: any thread. On Windows the caller holds Windows Sockets
// started (a SocketsSession, or any socket object alive). Raises nothing.
#ifndef VT_PLATFORM_RESOLVER_H_
#define VT_PLATFORM_RESOLVER_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace vt {

enum class AddressFamilies { kAny, kIpv4 };

// The first address the resolver gives for a stream socket to `host`, a name
// or an address text (the resolver's own parsing: "127.1" is 127.0.0.1);
// port 0. Nothing when it gives none, for empty text, and for text with a
// zero byte inside (the resolver would see only a part of it). The text goes
// to the system as it is: 8-bit, in the system's code page on Windows.
std::optional<SocketAddress> ResolveHost(std::string_view host,
                                         AddressFamilies families = AddressFamilies::kAny);

// The address without its port: dotted IPv4, or the system's IPv6 text.
std::string AddressText(const SocketAddress& address);

}  // namespace vt

#endif  // VT_PLATFORM_RESOLVER_H_
