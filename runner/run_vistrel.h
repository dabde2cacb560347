// The runner's command line: one switch, one action, an exit code.
//   RunVistrel /start   start the guard service through the system's net.exe
//   RunVistrel /stop    stop the guard service and the services depending on it
// Switches begin with '-' or '/' and compare without regard to case. Nothing
// is written to the console.
//
// Thread-safety: the functions keep no state between calls.
#ifndef VT_RUNNER_RUN_VISTREL_H_
#define VT_RUNNER_RUN_VISTREL_H_

#include <functional>
#include <string>
#include <vector>

namespace vt {

class ServiceManagerApi;

extern const char kGuardServiceName[];  // "VistrelGuardService"

enum RunVistrelExitCode : int {
  kRunVistrelDone = 0,  // carried out (for stop: whatever the controller achieved)
  kRunVistrelNoArgument = 1,
  kRunVistrelNotASwitch = 2,  // empty, or no leading '-' or '/'
  kRunVistrelUnknownCommand = 3,
  kRunVistrelLaunchFailed = 5,  // the shell could not launch net.exe
};

struct RunVistrelActions {
  std::function<int()> start;  // answers the exit code
  std::function<void()> stop;
};

// Chooses the action by the first argument (the rest are ignored) and answers
// the exit code.
int RunVistrel(const std::vector<std::string>& args, const RunVistrelActions& actions);

// The real actions.
RunVistrelActions SystemRunVistrelActions();

// Launches `net_exe` with "start VistrelGuardService" through the shell's
// "open" verb, hidden, in `working_dir`, without waiting. On a launch failure
// writes the system's text for it to the debugger output and answers
// kRunVistrelLaunchFailed.
int StartGuardService(const std::string& net_exe, const std::string& working_dir);
// net.exe in the system folder; the bare name when the shell cannot tell the folder.
std::string NetExePath();
// Stops the guard service with its dependants through TRemoteService;
// failures are ignored. api: null means the system's service manager.
void StopGuardService(ServiceManagerApi* api = nullptr);

}  // namespace vt

#endif  // VT_RUNNER_RUN_VISTREL_H_
