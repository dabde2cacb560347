#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process_launch.h"

namespace vt {
namespace {

bool ReadAll(int fd, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, static_cast<char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const void* buf, size_t n) {
  ssize_t ignored = write(fd, buf, n);
  (void)ignored;
}

}  // namespace

bool LaunchProcess(const std::string& /*command_line*/, const std::string& exe_path,
                   const std::string& current_dir, uint32_t& pid, uint32_t& error) {
  if (exe_path.size() >= PATH_MAX) {
    error = ENAMETOOLONG;
    return false;
  }
  // Double fork: the middle process exits at once, so the program is adopted
  // and reaped by init, like a Windows process that nobody waits for. One
  // pipe carries the grandchild's pid from the middle process, the other the
  // errno of a failed exec from the grandchild; it closes on a good exec.
  int pid_pipe[2];
  int exec_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
    error = static_cast<uint32_t>(errno);
    return false;
  }
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    error = static_cast<uint32_t>(errno);
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return false;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    error = static_cast<uint32_t>(errno);
    for (int fd : {pid_pipe[0], pid_pipe[1], exec_pipe[0], exec_pipe[1]}) close(fd);
    return false;
  }
  if (middle == 0) {
    close(pid_pipe[0]);
    close(exec_pipe[0]);
    setsid();
    const pid_t child = fork();
    if (child != 0) {
      const int32_t reported = child > 0 ? child : -errno;
      WriteAll(pid_pipe[1], &reported, sizeof reported);
      _exit(0);
    }
    close(pid_pipe[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int32_t err = 0;
    if (!current_dir.empty() && chdir(current_dir.c_str()) != 0) {
      err = errno;
    } else {
      char* const argv[] = {const_cast<char*>(exe_path.c_str()), nullptr};
      execv(exe_path.c_str(), argv);
      err = errno;
    }
    WriteAll(exec_pipe[1], &err, sizeof err);
    _exit(127);
  }
  close(pid_pipe[1]);
  close(exec_pipe[1]);
  int32_t reported = 0;
  const bool have_pid = ReadAll(pid_pipe[0], &reported, sizeof reported);
  close(pid_pipe[0]);
  int32_t exec_errno = 0;
  // Blocks until the exec has happened (the write end closes) or failed.
  const bool exec_failed =
      have_pid && reported > 0 && ReadAll(exec_pipe[0], &exec_errno, sizeof exec_errno);
  close(exec_pipe[0]);
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!have_pid || reported <= 0) {
    error = have_pid ? static_cast<uint32_t>(-reported) : EIO;
    return false;
  }
  if (exec_failed) {
    error = static_cast<uint32_t>(exec_errno);
    return false;
  }
  pid = static_cast<uint32_t>(reported);
  error = 0;
  return true;
}

}  // namespace vt
