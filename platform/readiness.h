// Waiting for any of many sockets to become readable, with a wake-up that
// another thread can trigger: the one place a thread that serves many
// connections blocks.
//
// Windows: select over the sockets plus a loopback datagram socket that
// Wake sends one byte to. POSIX: poll over the sockets plus a pipe.
//
// Thread-safety: Wait by one thread at a time; Wake from any thread, any
// number of times (wake-ups that come before the wait are kept, so none is
// lost between deciding to wait and waiting). Throws ESocketError from the
// constructor when the wake-up channel cannot be made.
#ifndef VT_PLATFORM_READINESS_H_
#define VT_PLATFORM_READINESS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"

namespace vt {

class ReadinessWaiter {
 public:
  // Sockets one Wait watches at most (besides the wake-up).
  static constexpr size_t kMaxSockets = 1000;

  ReadinessWaiter();
  ~ReadinessWaiter();
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  // Blocks until one of `sockets` can be read (or was closed or failed), Wake
  // was called, or `timeout_ms` passed (negative: no limit). `readable[i]`
  // tells about sockets[i]. Returns true when woken by Wake (the wake-ups
  // are consumed). Sockets past kMaxSockets are not watched.
  bool Wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& readable);
  void Wake();

 private:
  struct Os;
  std::unique_ptr<Os> os_;
};

}  // namespace vt

#endif  // VT_PLATFORM_READINESS_H_
