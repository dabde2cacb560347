// Larger sets than Winsock's default 64 sockets; must come before winsock2.h.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/readiness.h"
#include "platform/socket_os.h"

namespace vt {

namespace {
static_assert(ReadinessWaiter::kMaxSockets < FD_SETSIZE, "the wake-up socket needs a place");
}

// The wake-up is a datagram socket on loopback that sends to itself: one
// socket, no listener, and select watches it like any other.
struct ReadinessWaiter::Os {
  ScopedSocket owner;
  SOCKET wake = INVALID_SOCKET;  // owner's handle, in the type the calls take
  sockaddr_in address{};
  fd_set set;
};

ReadinessWaiter::ReadinessWaiter() : os_(std::make_unique<Os>()) {
  socket_os::EnsureStarted();
  os_->owner.reset(static_cast<SocketHandle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  if (!os_->owner) throw ESocketError("Cannot create the wake-up socket");
  os_->wake = static_cast<SOCKET>(os_->owner.get());
  os_->address.sin_family = AF_INET;
  os_->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof os_->address;
  u_long non_blocking = 1;
  if (::bind(os_->wake, reinterpret_cast<sockaddr*>(&os_->address), sizeof os_->address) != 0 ||
      ::getsockname(os_->wake, reinterpret_cast<sockaddr*>(&os_->address), &len) != 0 ||
      ::ioctlsocket(os_->wake, FIONBIO, &non_blocking) != 0) {
    throw ESocketError("Cannot create the wake-up socket");
  }
}

ReadinessWaiter::~ReadinessWaiter() = default;

bool ReadinessWaiter::Wait(const std::vector<SocketHandle>& sockets, int timeout_ms,
                           std::vector<bool>& readable) {
  const size_t n = sockets.size() < kMaxSockets ? sockets.size() : kMaxSockets;
  readable.assign(sockets.size(), false);
  fd_set& set = os_->set;
  FD_ZERO(&set);
  FD_SET(os_->wake, &set);
  for (size_t i = 0; i < n; ++i) FD_SET(static_cast<SOCKET>(sockets[i]), &set);
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  const int rc = ::select(0, &set, nullptr, nullptr, ptv);
  if (rc <= 0) {
    // A socket closed meanwhile fails the whole select: report every socket
    // so that the caller's read finds out which one.
    if (rc < 0) readable.assign(sockets.size(), true);
    return false;
  }
  for (size_t i = 0; i < n; ++i) readable[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &set);
  if (!FD_ISSET(os_->wake, &set)) return false;
  char drain[64];
  while (::recv(os_->wake, drain, sizeof drain, 0) > 0) {
  }
  return true;
}

void ReadinessWaiter::Wake() {
  const char one = 1;
  ::sendto(os_->wake, &one, 1, 0, reinterpret_cast<const sockaddr*>(&os_->address),
           sizeof os_->address);
}

}  // namespace vt
