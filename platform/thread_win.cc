/*
 * The Windows side of the thread facts. Thread ids come from GetCurrentThreadId. A static
 * initialiser records the main thread's id, which SetMainThreadId can replace. Names are set and
 * read through the thread description functions, looked up by name once at first use; while a
 * function is absent, each call does nothing. ThreadHandle gives each call a handle with only the
 * access it needs, and suspension maps onto SuspendThread and ResumeThread.
 */
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/kernel32.h"
#include "platform/scoped_handle.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace vt {
namespace {

std::atomic<uint32_t> g_main_thread_id{0};

const bool g_main_thread_noted = [] {
  g_main_thread_id.store(GetCurrentThreadId());
  return true;
}();

// Windows 10 1607 and later; older systems and Wine builds may lack them.
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// A thread's handle by id: the calling thread's pseudo handle, which is never
// closed, or one opened for the purpose.
class ThreadHandle {
 public:
  // kCallingThread takes the pseudo handle, which needs no open and no close. Any other id is
  // opened with `access` and closed when opened_ goes; a failed open leaves get() null.
  ThreadHandle(DWORD access, uint32_t thread_id) {
    if (thread_id == kCallingThread) {
      handle_ = GetCurrentThread();
    } else {
      opened_.reset(OpenThread(access, FALSE, thread_id));
      handle_ = opened_.get();
    }
  }
  HANDLE get() const { return handle_; }

 private:
  ScopedKernelHandle opened_;
  HANDLE handle_ = nullptr;
};

}  // namespace

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

uint32_t MainThreadId() { return g_main_thread_id.load(std::memory_order_relaxed); }

void SetMainThreadId(uint32_t id) { g_main_thread_id.store(id); }

void SetThreadName(uint32_t thread_id, std::string_view utf8_name) {
  static const SetDescriptionFn set_description =
      Kernel32Function<SetDescriptionFn>("SetThreadDescription");
  if (!set_description) return;
  ThreadHandle thread(THREAD_SET_LIMITED_INFORMATION, thread_id);
  if (!thread.get()) return;
  const std::wstring wide = Utf8ToWide(utf8_name);
  set_description(thread.get(), wide.c_str());
}

std::string GetThreadName(uint32_t thread_id) {
  static const GetDescriptionFn get_description =
      Kernel32Function<GetDescriptionFn>("GetThreadDescription");
  if (!get_description) return {};
  ThreadHandle thread(THREAD_QUERY_LIMITED_INFORMATION, thread_id);
  if (!thread.get()) return {};
  PWSTR text = nullptr;
  std::string name;
  if (SUCCEEDED(get_description(thread.get(), &text)) && text) name = WideToUtf8(text);
  // The system allocates the description; it is released with LocalFree whether or not the call
  // reported success.
  if (text) LocalFree(text);
  return name;
}

bool SuspendThreadById(uint32_t thread_id) {
  // A thread that suspended itself would stay stopped until some other thread resumed it, so the
  // calling thread is refused.
  if (thread_id == kCallingThread || thread_id == GetCurrentThreadId()) return false;
  ThreadHandle thread(THREAD_SUSPEND_RESUME, thread_id);
  if (!thread.get()) return false;
  return SuspendThread(thread.get()) != static_cast<DWORD>(-1);
}

int32_t ResumeThreadById(uint32_t thread_id) {
  ThreadHandle thread(THREAD_SUSPEND_RESUME, thread_id);
  if (!thread.get()) return -1;
  const DWORD previous = ResumeThread(thread.get());
  return previous == static_cast<DWORD>(-1) ? -1 : static_cast<int32_t>(previous);
}

}  // namespace vt
