#include "platform/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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
  const size_t n = sockets.size() < kMaxSockets ? sockets.size() : kMaxSockets;
  readable.assign(sockets.size(), false);
  std::vector<pollfd>& fds = os_->fds;
  fds.resize(n + 1);
  fds[0] = {os_->pipe_read.get(), POLLIN, 0};
  for (size_t i = 0; i < n; ++i) fds[i + 1] = {static_cast<int>(sockets[i]), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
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
