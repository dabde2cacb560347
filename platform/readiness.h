// Waiting for any of many sockets to become readable, with a wake-up that
// another thread can trigger: the one place a thread that serves many
// connections blocks.
//
// Windows: select over the sockets plus a loopback datagram socket that
// Wake sends one byte to, with a set sized for the sockets given (select
// itself has no limit; only the fixed-size fd_set type does). POSIX: poll
// over the sockets plus a pipe.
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
  ReadinessWaiter();
  ~ReadinessWaiter();
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  // Blocks until one of `sockets` can be read (or was closed or failed), Wake
  // was called, or `timeout_ms` passed (negative: no limit). `readable[i]`
  // tells about sockets[i]. Returns true when woken by Wake (the wake-ups
  // are consumed). Every socket given is watched, however many (a socket
  // left out would be served only when another one woke the wait).
  bool Wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& readable);
  void Wake();

 private:
  struct Os;
  std::unique_ptr<Os> os_;
};

}  // namespace vt

#endif  // VT_PLATFORM_READINESS_H_
