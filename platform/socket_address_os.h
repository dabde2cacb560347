// SocketAddress to and from the system's socket address records. Both
// systems lay them out alike, so one definition serves both socket files;
// include it after the system's socket headers. Internal to the platform
// layer. Thread-safety: pure functions.
#ifndef VT_PLATFORM_SOCKET_ADDRESS_OS_H_
#define VT_PLATFORM_SOCKET_ADDRESS_OS_H_

#include <cstring>

#include "platform/socket.h"

namespace vt::socket_os {

// Fills `out` and returns the length the system calls take.
inline int ToSockaddr(const SocketAddress& a, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (a.family == kFamilyInet6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.address, 16);
    s6->sin6_scope_id = a.scope_id;
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(out);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.address, 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

// False for families other than IPv4 and IPv6.
inline bool FromSockaddr(const sockaddr* in, SocketAddress* out) {
  *out = SocketAddress{};
  if (in->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(in);
    out->family = kFamilyInet6;
    out->port = ntohs(s6->sin6_port);
    std::memcpy(out->address, &s6->sin6_addr, 16);
    out->scope_id = s6->sin6_scope_id;
    return true;
  }
  if (in->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(in);
    out->family = kFamilyInet;
    out->port = ntohs(s4->sin_port);
    std::memcpy(out->address, &s4->sin_addr, 4);
    return true;
  }
  return false;
}

}  // namespace vt::socket_os

#endif  // VT_PLATFORM_SOCKET_ADDRESS_OS_H_
