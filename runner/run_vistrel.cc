/*
 * Reads one command-line switch, runs the matching start or stop action and returns an exit code,
 * and supplies the real actions behind those switches. RunVistrel only calls the RunVistrelActions
 * it is given, so its switch handling can run without touching the system. SystemRunVistrelActions
 * reads the executable's folder once and binds it into the start action. Start launches net.exe
 * from the system folder through the shell. Stop drives TRemoteService against the service control
 * manager.
 */
#include "runner/run_vistrel.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdint>

#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "runner/remote_service.h"

namespace vt {

const char kGuardServiceName[] = "VistrelGuardService";

namespace {

constexpr char kSwitchChars[] = "-/";
constexpr const char* kCommands[] = {"start", "stop"};
// The enumerator values match the positions in kCommands, so FindCommand's cast from the loop
// index depends on this order.
enum Command { kCommandStart = 0, kCommandStop = 1, kCommandUnknown = -1 };

Command FindCommand(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kCommands)); ++i)
    if (EqualsIgnoreAsciiCase(name, kCommands[i])) return static_cast<Command>(i);
  return kCommandUnknown;
}

// The shell may hand the launch to COM; it wants the apartment it documents.
class ComApartment {
 public:
  // ok_ records whether this object's own CoInitializeEx succeeded, so the destructor
  // uninitializes only what it initialized. S_FALSE also counts as success and needs the balancing
  // call. A thread already in a different apartment fails here and is left untouched.
  ComApartment()
      : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

}  // namespace

int RunVistrel(const std::vector<std::string>& args, const RunVistrelActions& actions) {
  if (args.empty()) return kRunVistrelNoArgument;
  const std::string& arg = args.front();
  // "/stop" and "-START" pass this test and "start" does not. A lone "/" passes, then
  // FindCommand("") finds nothing and the result is kRunVistrelUnknownCommand.
  if (arg.empty() || std::string_view(kSwitchChars).find(arg.front()) == std::string_view::npos)
    return kRunVistrelNotASwitch;
  switch (FindCommand(arg.substr(1))) {
    case kCommandStart:
      // With no start action bound, the command still counts as done.
      return actions.start ? actions.start() : kRunVistrelDone;
    case kCommandStop:
      // Stop reports nothing back, so this branch returns kRunVistrelDone whether or not anything
      // was stopped.
      if (actions.stop) actions.stop();
      return kRunVistrelDone;
    default:
      return kRunVistrelUnknownCommand;
  }
}

std::string NetExePath() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, folder)) ||
      !folder[0])
    return "net.exe";
  std::string path = WideToUtf8(folder);
  // A folder such as C:\Windows\System32 becomes C:\Windows\System32\net.exe. A folder that
  // already ends in a backslash gets no second one.
  if (path.back() != '\\') path += '\\';
  return path + "net.exe";
}

int StartGuardService(const std::string& net_exe, const std::string& working_dir) {
  ComApartment com;
  const std::wstring file = Utf8ToWide(net_exe);
  const std::wstring parameters = Utf8ToWide(std::string("start ") + kGuardServiceName);
  const std::wstring directory = Utf8ToWide(working_dir);
  const auto result = reinterpret_cast<intptr_t>(ShellExecuteW(
      nullptr, L"open", file.c_str(), parameters.c_str(), directory.c_str(), SW_HIDE));
  // ShellExecuteW signals success with a value above 32. Values of 32 or less are error codes,
  // which are passed on for their system text.
  if (result > 32) return kRunVistrelDone;
  DebugOutput(SystemErrorMessage(static_cast<uint32_t>(result)));
  return kRunVistrelLaunchFailed;
}

void StopGuardService(ServiceManagerApi* api) {
  TRemoteService service(api);
  service.SetReadOnly(false);
  service.SetServiceName(kGuardServiceName);
  // Stop and Disconnect run only after a successful Connect. A failed connect returns without any
  // report.
  if (service.Connect()) {
    service.Stop(true);
    service.Disconnect();
  }
}

RunVistrelActions SystemRunVistrelActions() {
  // The folder is read once, when the actions are built, and the start lambda keeps its own copy.
  const std::string folder = ExtractFilePath(ExecutablePath());
  // The stop lambda passes no api, so StopGuardService takes its null default.
  return {[folder] { return StartGuardService(NetExePath(), folder); }, [] { StopGuardService(); }};
}

}  // namespace vt
