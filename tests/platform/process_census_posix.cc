#include <dirent.h>
#include <malloc.h>

#include "tests/platform/process_census.h"

// Present only when the leak checker is linked in.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
// Present only under AddressSanitizer or ThreadSanitizer, whose allocators
// mallinfo2 does not see.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace vt {
namespace {

// Entries of a /proc folder; minus is subtracted for what the listing itself holds.
int64_t Entries(const char* folder, int64_t minus) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int64_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - minus;
}

}  // namespace

ProcessCensus TakeProcessCensus() {
  ProcessCensus c;
  c.handles = Entries("/proc/self/fd", 1);  // the descriptor of the listing
  c.threads = Entries("/proc/self/task", 0);
  if (!__asan_init && !__tsan_init) c.heap_bytes = static_cast<int64_t>(mallinfo2().uordblks);
  return c;
}

bool LeakCheckerFindsLeaks() {
  return __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0;
}

std::string Describe(const ProcessCensus& c) {
  return "fds " + std::to_string(c.handles) + ", threads " + std::to_string(c.threads) +
         ", heap bytes " + std::to_string(c.heap_bytes);
}

}  // namespace vt
