// Start-up and shutdown of the modules inside the Prepwright library, in the
// order the library's modules depend on each other: the result buffers of
// the export frame, the message log, the statistics counters with the
// exception hook. (The packet formats, the channel provider, the sockets,
// the synchronizer pool and the client connection manager join between the
// message log and the statistics, and after them, as they arrive.) Shutdown
// runs the same list backwards.
//
// The library's entry (dll_main_win.cc, dll_main_posix.cc) calls these while
// the system's loader holds its lock: nothing here may start, wait for or
// join a thread, or load another library. The global timers are not created
// here; the export that needs them creates them on entry.
//
// Thread-safety: none; the loader calls them once each, when no export runs.
#ifndef VT_INSTALLER_PREPWRIGHT_MODULE_H_
#define VT_INSTALLER_PREPWRIGHT_MODULE_H_

namespace vt {

// Never throws; a failing module is reported to the debugger output and the
// library works on without it (the exports do not depend on the log or the
// counters).
void InitPrepwrightModules() noexcept;
void DonePrepwrightModules() noexcept;

// Whether InitPrepwrightModules ran without DonePrepwrightModules (for tests).
bool PrepwrightModulesReady() noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_PREPWRIGHT_MODULE_H_
