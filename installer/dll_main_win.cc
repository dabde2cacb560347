// The library's entry under the Windows loader. It must sit in the library's
// own sources: the runtime's default DllMain would win over one in an archive.
#include <windows.h>

#include "common/lib/long_lived.h"
#include "installer/prepwright_module.h"
#include "installer/result_text.h"

// The C++ runtime, linked into this library, sets aside a block at start-up
// for exceptions thrown when memory runs out (some 75 KB) and frees it only
// when asked to: every load of the library would leave one behind.
namespace __gnu_cxx {
void __freeres();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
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
        // This load's process-wide objects (no thread of ours runs any more:
        // the exports wait for theirs).
        vt::FreeLongLivedObjects();
        // No exception can need the block any more: the static destructors
        // that run after this throw none.
        __gnu_cxx::__freeres();
      }
      break;
    default:
      break;
  }
  return TRUE;
}
