/*
 * Resolves a host name or address text to the first address getaddrinfo gives for a stream socket.
 * The address is converted to a SocketAddress with its port left 0, and the result list is freed
 * on every return.
 */
#include "platform/resolver.h"

#include <memory>

// The resolver's interface is the same on both systems; only its headers
// differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket_address_os.h"
#include "platform/socket_os.h"

namespace vt {

std::optional<SocketAddress> ResolveHost(std::string_view host, AddressFamilies families) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  // kAny uses AF_UNSPEC, so the first answer may be an IPv6 address.
  hints.ai_family = families == AddressFamilies::kIpv4 ? AF_INET : AF_UNSPEC;
  // Asking for one socket type keeps the resolver from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return std::nullopt;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  SocketAddress found;
  if (!list->ai_addr || !socket_os::FromSockaddr(list->ai_addr, &found)) return std::nullopt;
  return found;
}

std::string AddressText(const SocketAddress& address) { return socket_os::AddressText(address); }

}  // namespace vt
