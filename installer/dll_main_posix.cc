// The shared library's load and unload hooks. They run from the loader like
// a Windows DllMain. The modules touch only constant-initialised data at
// start-up, so running before the archives' static constructors is safe; at
// unload this runs before the library's static destructors.
#include "common/lib/long_lived.h"
#include "common/lib/thread_reaper.h"
#include "platform/thread_exit.h"
#include "installer/prepwright_module.h"

namespace {

__attribute__((constructor)) void PrepwrightLoaded() { vt::InitPrepwrightModules(); }

__attribute__((destructor)) void PrepwrightUnloading() {
  vt::DonePrepwrightModules();
  // Not while a thread of ours outlived its call's wait and may still use
  // them: leaving them costs memory, freeing them a hang or a crash.
  if (vt::RunningFrameworkThreads() == 0) vt::FreeLongLivedObjects();
  vt::ReleaseThreadExitCallbacks();
}

}  // namespace
