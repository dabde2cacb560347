#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/thread.h"

namespace vt {
namespace {

std::atomic<uint32_t> g_main_thread_id{0};

// The main thread is the one that runs the static initialisers.
const bool g_main_thread_noted = [] {
  g_main_thread_id.store(CurrentThreadId());
  return true;
}();

}  // namespace

uint32_t CurrentThreadId() {
  // gettid is a system call; the id never changes for a thread.
  thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

uint32_t MainThreadId() {
  const uint32_t id = g_main_thread_id.load(std::memory_order_relaxed);
  return id ? id : static_cast<uint32_t>(getpid());
}

void SetMainThreadId(uint32_t id) { g_main_thread_id.store(id); }

void SetThreadName(uint32_t thread_id, std::string_view utf8_name) {
  const uint32_t target = thread_id == kCallingThread ? CurrentThreadId() : thread_id;
  if (target == static_cast<uint32_t>(getpid())) return;
  // The kernel keeps 15 bytes; cut at a character boundary.
  std::string name(utf8_name.substr(0, 15));
  while (!name.empty() && name.size() < utf8_name.size() &&
         (static_cast<unsigned char>(utf8_name[name.size()]) & 0xC0) == 0x80)
    name.pop_back();
  if (thread_id == kCallingThread || target == CurrentThreadId()) {
    pthread_setname_np(pthread_self(), name.c_str());
    return;
  }
  std::ofstream comm("/proc/self/task/" + std::to_string(target) + "/comm");
  if (comm) comm << name;
}

std::string GetThreadName(uint32_t thread_id) {
  const uint32_t target = thread_id == kCallingThread ? CurrentThreadId() : thread_id;
  std::ifstream comm("/proc/self/task/" + std::to_string(target) + "/comm");
  std::string name;
  if (comm) std::getline(comm, name);
  return name;
}

bool SuspendThreadById(uint32_t) { return false; }

int32_t ResumeThreadById(uint32_t) { return -1; }

}  // namespace vt
