/*
 * Linux side of the process table, built on /proc and signals. GetProcessList walks the numeric
 * entries of /proc and names each through its exe link. Liveness combines a signal-0 probe with
 * the state letter from the stat file, so an ended but unreaped process counts as gone.
 * Termination and the exit wait poll that liveness every 5 ms; the unsigned 32-bit subtraction of
 * TickCount32 values still measures elapsed time across a wrap.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "guard/process_utils.h"
#include "platform/clock.h"
#include "platform/scoped_handle.h"

namespace vt {
namespace {

// Accepts only names that are wholly a decimal number fitting 32 bits; an empty name or any
// trailing character, as in "self" or "12a", leaves pid unset and returns false.
bool ParsePid(const char* name, uint32_t& pid) {
  char* end = nullptr;
  const unsigned long v = strtoul(name, &end, 10);
  if (!*name || *end || v > UINT32_MAX) return false;
  pid = static_cast<uint32_t>(v);
  return true;
}

// 'Z' (zombie) and 'X' (dead) have ended; their entries only wait for a reaper.
char ProcessState(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name in parentheses may itself hold ')', so the last one is taken, and the state
  // letter sits two characters past it: in "42 (a) b) S 1" this finds 'S'. An unreadable or short
  // line gives 0.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

}  // namespace

void GetProcessList(ProcessList& list) {
  list.clear();
  const ScopedDirectory proc(opendir("/proc"));
  if (!proc) return;
  size_t examined = 0;
  while (dirent* e = readdir(proc.get())) {
    uint32_t pid;
    if (!ParsePid(e->d_name, pid)) continue;
    // The cap counts numeric entries examined, including the skipped ones.
    if (++examined > kMaxProcessIds) break;
    if (pid == 0 || pid == 4) continue;
    std::string path = GetProcessImagePath(pid);
    if (!path.empty()) list.push_back({std::move(path), pid});
  }
}

std::string GetProcessImagePath(uint32_t pid) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool IsProcessAlive(uint32_t pid, uint32_t& last_error) {
  // Zero, or a value above INT_MAX that turns negative as a pid_t, would make kill address a
  // process group or every process instead of one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    last_error = EINVAL;
    return false;
  }
  // EPERM means the process exists but may not be signalled by this one.
  const bool exists = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  last_error = exists ? 0 : static_cast<uint32_t>(errno);
  if (!exists) return false;
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool IsProcessAlive(uint32_t pid) {
  uint32_t ignored;
  return IsProcessAlive(pid, ignored);
}

bool TerminateProcessById(uint32_t pid, uint32_t /*exit_code*/, uint32_t wait_ms,
                          uint32_t& last_error) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    last_error = EINVAL;
    return false;
  }
  // An ended process that nobody has reaped yet is as gone as on Windows.
  if (!IsProcessAlive(pid, last_error)) {
    if (last_error == 0) last_error = ESRCH;
    return false;
  }
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    last_error = static_cast<uint32_t>(errno);
    return false;
  }
  last_error = 0;
  const uint32_t start = TickCount32();
  while (wait_ms != 0 && IsProcessAlive(pid) && TickCount32() - start < wait_ms) SleepMs(5);
  return true;
}

bool TerminateProcessById(uint32_t pid, uint32_t exit_code, uint32_t& last_error) {
  return TerminateProcessById(pid, exit_code, 0, last_error);
}

bool WaitForProcessExit(uint32_t pid, uint32_t timeout_ms, uint32_t& exit_code) {
  const uint32_t start = TickCount32();
  while (IsProcessAlive(pid)) {
    if (TickCount32() - start >= timeout_ms) return false;
    SleepMs(5);
  }
  exit_code = 0xFFFFFFFF;
  return true;
}

void CloseHandleSafe(void* handle) noexcept {
  // Null is "no handle" as on Windows, even though it reads as descriptor 0.
  if (!handle) return;
  const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  if (fd >= 0) close(fd);
}

}  // namespace vt
