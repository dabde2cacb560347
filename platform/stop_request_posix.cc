#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/stop_request.h"

namespace vt {
namespace {

std::atomic<bool> requested{false};
// Written by the signal handler, read by the waiters: a pipe is one of the
// few things a handler may touch.
int wake_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  requested.store(true);
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

void MakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe(wake_pipe) != 0) return;
    for (int fd : wake_pipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  });
}

}  // namespace

void InstallStopRequestHandlers() {
  MakePipe();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() { return requested.load(); }

bool WaitForStopRequest(int timeout_ms) {
  MakePipe();
  if (requested.load()) return true;
  pollfd p{wake_pipe[0], POLLIN, 0};
  // The byte stays in the pipe, so every later wait returns at once too.
  poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  return requested.load();
}

void ReportStopped() {}

void RequestStop() { OnSignal(0); }

}  // namespace vt
