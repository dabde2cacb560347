// VTTestSvc.exe: a service that does nothing but follow orders about timing.
//
// Behaviour comes from the command line stored in the service's image path
// and, overriding it, from DWORD values under
//   HKLM\SYSTEM\CurrentControlSet\Services\<name>\Parameters
// which are read again at every start, so a test can change them without
// reinstalling:
//   --start-stall=MS  "StartStallMs"  stay in start-pending this long
//   --stop-stall=MS   "StopStallMs"   stay in stop-pending this long
//   --pause-stall=MS  "PauseStallMs"  stay in pause-pending this long
//   --hint=MS         "WaitHintMs"    wait hint reported while pending (default 2000)
//   --fail-start      "FailStart"     stop at once with exit code 1064 instead of running
// On every start it writes to the same key "ProcessId" (DWORD) and
// "LastArguments" (REG_SZ, the start arguments after the service name joined
// by '|'), so tests can see what the service manager handed over.
// Stop is accepted in every state but stopped, a stop during a start stall
// ends the stall.
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>

namespace {

struct Settings {
  DWORD start_stall_ms = 0;
  DWORD stop_stall_ms = 0;
  DWORD pause_stall_ms = 0;
  DWORD wait_hint_ms = 2000;
  DWORD fail_start = 0;
};

Settings g_cmdline;
std::wstring g_name;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
HANDLE g_pause_event = nullptr;  // auto-reset: a pause or continue request waits
std::mutex g_mutex;
SERVICE_STATUS g_status{};
DWORD g_pause_request = 0;  // SERVICE_CONTROL_PAUSE or SERVICE_CONTROL_CONTINUE

void ReportLocked(DWORD state, DWORD hint, DWORD exit_code = NO_ERROR) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwWaitHint = hint;
  g_status.dwWin32ExitCode = exit_code;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
  g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
  switch (state) {
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
      g_status.dwControlsAccepted = 0;
      break;
    case SERVICE_START_PENDING:
      g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
      break;
    default:
      g_status.dwControlsAccepted =
          SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  }
  SetServiceStatus(g_status_handle, &g_status);
}

void Report(DWORD state, DWORD hint, DWORD exit_code = NO_ERROR) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ReportLocked(state, hint, exit_code);
}

HKEY OpenParameters() {
  HKEY key = nullptr;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + g_name + L"\\Parameters";
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

void ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD data = 0, size = sizeof(data), type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD)
    *value = data;
}

Settings LoadSettings(DWORD argc, wchar_t** argv) {
  Settings s = g_cmdline;
  HKEY key = OpenParameters();
  if (!key) return s;
  ReadDword(key, L"StartStallMs", &s.start_stall_ms);
  ReadDword(key, L"StopStallMs", &s.stop_stall_ms);
  ReadDword(key, L"PauseStallMs", &s.pause_stall_ms);
  ReadDword(key, L"WaitHintMs", &s.wait_hint_ms);
  ReadDword(key, L"FailStart", &s.fail_start);
  const DWORD pid = GetCurrentProcessId();
  RegSetValueExW(key, L"ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof(pid));
  std::wstring args;
  for (DWORD i = 1; i < argc; ++i) {
    if (i > 1) args += L'|';
    args += argv[i];
  }
  RegSetValueExW(key, L"LastArguments", 0, REG_SZ, reinterpret_cast<const BYTE*>(args.c_str()),
                 static_cast<DWORD>((args.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return s;
}

Settings g_settings;

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, g_settings.wait_hint_ms);
      SetEvent(g_stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (control == SERVICE_CONTROL_PAUSE && g_status.dwCurrentState != SERVICE_RUNNING)
        return NO_ERROR;
      if (control == SERVICE_CONTROL_CONTINUE && g_status.dwCurrentState != SERVICE_PAUSED)
        return NO_ERROR;
      ReportLocked(
          control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSE_PENDING : SERVICE_CONTINUE_PENDING,
          g_settings.wait_hint_ms);
      g_pause_request = control;
      SetEvent(g_pause_event);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard<std::mutex> lock(g_mutex);
      SetServiceStatus(g_status_handle, &g_status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  g_name = argc > 0 && argv[0] ? argv[0] : L"";
  g_status_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, nullptr);
  if (!g_status_handle) return;
  g_settings = LoadSettings(argc, argv);
  Report(SERVICE_START_PENDING, g_settings.wait_hint_ms);

  if (g_settings.fail_start) {
    Report(SERVICE_STOPPED, 0, ERROR_EXCEPTION_IN_SERVICE);
    return;
  }
  // A stop during the start stall cuts it short.
  if (WaitForSingleObject(g_stop_event, g_settings.start_stall_ms) != WAIT_OBJECT_0) {
    Report(SERVICE_RUNNING, 0);
    HANDLE events[2] = {g_stop_event, g_pause_event};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      Sleep(g_settings.pause_stall_ms);
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_status.dwCurrentState == SERVICE_STOP_PENDING) break;
      ReportLocked(g_pause_request == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSED : SERVICE_RUNNING, 0);
    }
  }
  Report(SERVICE_STOP_PENDING, g_settings.wait_hint_ms);
  Sleep(g_settings.stop_stall_ms);
  Report(SERVICE_STOPPED, 0);
}

DWORD ParseMs(const wchar_t* arg, const wchar_t* prefix, DWORD current) {
  const size_t n = wcslen(prefix);
  if (wcsncmp(arg, prefix, n) != 0) return current;
  return static_cast<DWORD>(wcstoul(arg + n, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    g_cmdline.start_stall_ms = ParseMs(argv[i], L"--start-stall=", g_cmdline.start_stall_ms);
    g_cmdline.stop_stall_ms = ParseMs(argv[i], L"--stop-stall=", g_cmdline.stop_stall_ms);
    g_cmdline.pause_stall_ms = ParseMs(argv[i], L"--pause-stall=", g_cmdline.pause_stall_ms);
    g_cmdline.wait_hint_ms = ParseMs(argv[i], L"--hint=", g_cmdline.wait_hint_ms);
    if (wcscmp(argv[i], L"--fail-start") == 0) g_cmdline.fail_start = 1;
  }
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_pause_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  wchar_t empty[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty, ServiceMain}, {nullptr, nullptr}};
  // Started by hand rather than by the service manager: nothing to do.
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
