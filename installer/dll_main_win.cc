// The library's entry under the Windows loader. It must sit in the library's
// own sources: the runtime's default DllMain would win over one in an archive.
#include <windows.h>

#include "common/lib/long_lived.h"
#include "common/lib/thread_reaper.h"
#include "installer/prepwright_module.h"
#include "installer/result_text.h"

// The C++ runtime, linked into this library, sets aside a block at start-up
// for exceptions thrown when memory runs out (some 75 KB) and frees it only
// when asked to: every load of the library would leave one behind.
namespace __gnu_cxx {
void __freeres();
}

// The threading runtime linked into this library gives each thread that
// touches it a record (a duplicate of the thread's handle, an event, the
// thread's keys and with them the emulated thread-local variables, among
// them the C++ runtime's exception state). It frees a thread's record in its
// TLS callback when the thread ends, and frees its pool of spent records when
// the library is unloaded. The thread that unloads the library, usually the
// one that loaded it and made the calls, does not end while the library is
// loaded: without help, each load would leave that thread's record behind.
// The callback is the runtime's own entry in this image's TLS directory.
extern "C" const PIMAGE_TLS_CALLBACK __xl_f;

namespace {

void ReleaseUnloadingThreadRecord(HINSTANCE self) {
  // A thread's end for this thread, then the unload's freeing of the pool
  // again (the loader may already have run it, before the record joined the
  // pool). Both take being repeated; a later use of the runtime on this
  // thread would merely make a new record.
  __xl_f(self, DLL_THREAD_DETACH, nullptr);
  __xl_f(self, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      vt::InitPrepwrightModules();
      break;
    case DLL_THREAD_DETACH:
      vt::ReleaseThreadResultTexts();
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved set) the other threads are already gone,
      // possibly inside a lock of ours: finalising could hang, and the
      // system frees the memory anyway.
      if (!reserved) {
        vt::DonePrepwrightModules();
        // This load's process-wide objects, unless a thread of ours outlived
        // its call's wait: it may still use them, and leaving them costs
        // memory, freeing them a hang or a crash.
        if (vt::RunningFrameworkThreads() == 0) vt::FreeLongLivedObjects();
        // No exception can need the block any more: the static destructors
        // that run after this throw none.
        __gnu_cxx::__freeres();
        ReleaseUnloadingThreadRecord(self);
      }
      break;
    default:
      break;
  }
  return TRUE;
}
