/*
 * Waits until any of a set of sockets is readable or another thread calls Wake, using poll. The
 * constructor makes a non-blocking pipe. Wake writes one byte to its write end. Wait polls the
 * read end together with the sockets and drains it when it fired, so one wake-up ends one Wait.
 * Wait reuses the poll array kept in Os across calls.
 */
#include "platform/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/scoped_handle.h"

namespace vt {

struct ReadinessWaiter::Os {
  ScopedDescriptor pipe_read;
  ScopedDescriptor pipe_write;
  std::vector<pollfd> fds;
};

ReadinessWaiter::ReadinessWaiter() : os_(std::make_unique<Os>()) {
  int fds[2];
  if (::pipe(fds) != 0) throw ESocketError("Cannot create the wake-up pipe");
  os_->pipe_read.reset(fds[0]);
  os_->pipe_write.reset(fds[1]);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

ReadinessWaiter::~ReadinessWaiter() = default;

bool ReadinessWaiter::Wait(const std::vector<SocketHandle>& sockets, int timeout_ms,
                           std::vector<bool>& readable) {
  const size_t n = sockets.size();
  readable.assign(sockets.size(), false);
  std::vector<pollfd>& fds = os_->fds;
  fds.resize(n + 1);
  // Slot 0 is the wake pipe, so socket i sits at slot i + 1.
  fds[0] = {os_->pipe_read.get(), POLLIN, 0};
  for (size_t i = 0; i < n; ++i) fds[i + 1] = {static_cast<int>(sockets[i]), POLLIN, 0};
  // A handled signal is no reason to stop waiting, nor to wait longer.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms < 0 ? -1 : timeout_ms;
  int rc;
  while ((rc = ::poll(fds.data(), fds.size(), wait)) < 0 && errno == EINTR) {
    if (timeout_ms < 0) continue;
    // Rounds the time left up, so a retry never ends before the deadline: 2.3 ms left waits 3 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
  // On timeout or a poll failure the result is false, with readable left all false.
  if (rc <= 0) return false;
  for (size_t i = 0; i < n; ++i) readable[i] = fds[i + 1].revents != 0;
  if (fds[0].revents == 0) return false;
  char drain[64];
  while (::read(os_->pipe_read.get(), drain, sizeof drain) > 0) {
  }
  return true;
}

void ReadinessWaiter::Wake() {
  const char one = 1;
  // A full pipe already holds a wake-up.
  ssize_t ignored = ::write(os_->pipe_write.get(), &one, 1);
  (void)ignored;
}

}  // namespace vt
