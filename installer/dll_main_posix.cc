// The shared library's load and unload hooks. They run from the loader like
// a Windows DllMain. The modules touch only constant-initialised data at
// start-up, so running before the archives' static constructors is safe; at
// unload this runs before the library's static destructors.
#include "common/lib/long_lived.h"
#include "installer/prepwright_module.h"

namespace {

__attribute__((constructor)) void PrepwrightLoaded() { vt::InitPrepwrightModules(); }

__attribute__((destructor)) void PrepwrightUnloading() {
  vt::DonePrepwrightModules();
  vt::FreeLongLivedObjects();
}

}  // namespace
