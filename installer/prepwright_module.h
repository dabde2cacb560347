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
// join a thread, load another library, read the registry, ask the shell for
// a folder or start Windows Sockets. What needs any of that waits for the
// first call into the library (PrepwrightFirstUse) or belongs to the export
// that uses it (the global timers, the sockets, the client's threads: see
// network_frame.h); those exports leave no thread running when they return,
// so that the unload has nothing to wait for. Start-up and shutdown leave
// nothing behind: a setup program may load and unload the library any
// number of times.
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

// What start-up had to leave for later: the message log's registry settings
// (and with them, perhaps, the shell's folder for its file). Every export
// calls it first; it acts once. Thread-safe.
void PrepwrightFirstUse() noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_PREPWRIGHT_MODULE_H_
