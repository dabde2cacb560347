// Windows frees a thread's result texts when the loader tells the library
// that the thread ends. Measured on the heaps of the process: thousands of
// short-lived threads that each fetched a text leave nothing behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"

namespace vt {
namespace {

// Bytes in use on every heap of the process.
size_t HeapBytesInUse() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  size_t total = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
}

TEST(ThreadDetachTest, EndedThreadsLeaveNoTextsBehind) {
  std::string error;
  auto library = DynamicLibrary::Load(
      ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName(), error);
  ASSERT_TRUE(library) << error;
  auto host_name = ExportAs<TextExport0>(*library, "GetHostName");
  ASSERT_TRUE(host_name);
  for (int i = 0; i < 100; ++i) std::thread([&] { host_name(); }).join();  // warm up the runtimes

  constexpr int kThreads = 1000;
  const size_t before = HeapBytesInUse();
  for (int i = 0; i < kThreads; ++i) std::thread([&] { host_name(); }).join();
  const size_t after = HeapBytesInUse();
  // A thread's texts take about a hundred bytes; kept ones would add up to
  // well over this.
  EXPECT_LT(after > before ? after - before : 0, size_t{kThreads} * 16)
      << "heap grew from " << before << " to " << after;
}

}  // namespace
}  // namespace vt
