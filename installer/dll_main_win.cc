// The library's entry under the Windows loader. It must sit in the library's
// own sources: the runtime's default DllMain would win over one in an archive.
#include <windows.h>

#include "installer/prepwright_module.h"
#include "installer/result_text.h"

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
      if (!reserved) vt::DonePrepwrightModules();
      break;
    default:
      break;
  }
  return TRUE;
}
