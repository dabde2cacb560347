#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "platform/readiness.h"
#include "platform/socket_os.h"

namespace vt {

namespace {
// The set is laid out by hand, as fd_set with as many entries as needed:
// the count in the first slot, the sockets after it.
static_assert(offsetof(fd_set, fd_count) == 0);
static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET),
              "the count takes exactly one socket's slot");
}  // namespace

// The wake-up is a datagram socket on loopback that sends to itself: one
// socket, no listener, and select watches it like any other.
struct ReadinessWaiter::Os {
  ScopedSocket owner;
  SOCKET wake = INVALID_SOCKET;  // owner's handle, in the type the calls take
  sockaddr_in address{};
  std::vector<SOCKET> set;    // [count, sockets...]
  std::vector<SOCKET> ready;  // sorted, from the set select returned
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
  const size_t n = sockets.size();
  readable.assign(n, false);
  std::vector<SOCKET>& set = os_->set;
  set.resize(n + 2);
  set[0] = static_cast<SOCKET>(n + 1);  // the count, as fd_count reads it
  set[1] = os_->wake;
  for (size_t i = 0; i < n; ++i) set[i + 2] = static_cast<SOCKET>(sockets[i]);
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  const int rc = ::select(0, reinterpret_cast<fd_set*>(set.data()), nullptr, nullptr, ptv);
  if (rc <= 0) {
    // A socket closed meanwhile fails the whole select: report every socket
    // so that the caller's read finds out which one.
    if (rc < 0) readable.assign(n, true);
    return false;
  }
  // select leaves only the ready sockets in the set, in front.
  const u_int count =
      std::min<u_int>(reinterpret_cast<fd_set*>(set.data())->fd_count, static_cast<u_int>(n + 1));
  std::vector<SOCKET>& ready = os_->ready;
  ready.assign(set.begin() + 1, set.begin() + 1 + count);
  std::sort(ready.begin(), ready.end());
  for (size_t i = 0; i < n; ++i)
    readable[i] = std::binary_search(ready.begin(), ready.end(), static_cast<SOCKET>(sockets[i]));
  if (!std::binary_search(ready.begin(), ready.end(), os_->wake)) return false;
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
