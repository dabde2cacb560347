// Starting a program that runs on its own (not waited for, not a child the
// caller must reap).
#ifndef VT_PLATFORM_PROCESS_LAUNCH_H_
#define VT_PLATFORM_PROCESS_LAUNCH_H_

#include <cstdint>
#include <string>

namespace vt {

// Windows: CreateProcessW with no application name and command_line as the
// whole command line (at most 260 UTF-16 units, else ERROR_FILENAME_EXCED_RANGE),
// no inherited handles, flags 0, the caller's environment, current folder
// current_dir, zeroed start-up information. Linux: exe_path is executed with no
// arguments in current_dir, detached so that init reaps it.
// On success pid is the new process's identifier. error is always the system's
// last-error value after the attempt (0 after a clean success on Linux; on
// Linux an exec failure reports its errno, so a missing file is 2 as on Windows).
bool LaunchProcess(const std::string& command_line, const std::string& exe_path,
                   const std::string& current_dir, uint32_t& pid, uint32_t& error);

}  // namespace vt

#endif  // VT_PLATFORM_PROCESS_LAUNCH_H_
