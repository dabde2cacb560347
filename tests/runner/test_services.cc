/*
 * These helpers install, drive and remove VTTestSvc.exe services through the Win32 service manager
 * and registry directly. Every helper opens fresh manager and service handles through scoped
 * handles, so no handle outlives a call and each State() reflects the system at that moment. The
 * service's Parameters registry key is shared: SetParameter writes DWORD settings there, and
 * LastArguments and the destructor read the LastArguments and ProcessId values from it. The
 * destructor stops the service, ends its process when it will not stop, then deletes both the
 * service and its registry key.
 */
#include "tests/runner/test_services.h"

#include <atomic>

#include "platform/paths.h"
#include "platform/scoped_handle.h"
#include "platform/text.h"

namespace vt {
namespace {

// Returns an empty handle when either the manager or the service cannot be opened; ServiceExists
// relies on this.
ScopedServiceHandle OpenSvc(const std::string& name) {
  ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return ScopedServiceHandle();
  return ScopedServiceHandle(
      OpenServiceW(manager.get(), Utf8ToWide(name).c_str(), SERVICE_ALL_ACCESS));
}

std::wstring ParametersKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + Utf8ToWide(name) + L"\\Parameters";
}

}  // namespace

std::string TestServicePath() { return ExtractFilePath(ExecutablePath()) + "VTTestSvc.exe"; }

// The process id keeps parallel test processes apart, and the counter keeps calls within one
// process apart. For example, process 1234's third call with tag "life" gives "vtrn1234_3life".
std::string UniqueServiceName(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "vtrn" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter) + tag;
}

bool ServiceExists(const std::string& name) { return static_cast<bool>(OpenSvc(name)); }

TestService::TestService(std::string name, const std::string& args, const std::string& display_name)
    : name_(std::move(name)) {
  ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // The path is quoted so the service manager reads it as one token even if it contains spaces;
  // args follow after a space.
  std::string command = "\"";
  command += TestServicePath();
  command += '"';
  if (!args.empty()) command += " " + args;
  const std::string display = display_name.empty() ? name_ : display_name;
  ScopedServiceHandle service(CreateServiceW(
      manager.get(), Utf8ToWide(name_).c_str(), Utf8ToWide(display).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
      Utf8ToWide(command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  // installed_ is true only when CreateServiceW returned a handle.
  installed_ = static_cast<bool>(service);
}

TestService::~TestService() {
  if (ServiceExists(name_)) {
    // A stop is attempted only when the service is not already stopped. If StopAndWait gives up,
    // the process id that the service stored in its Parameters key is used to end it.
    if (State() != SERVICE_STOPPED && !StopAndWait()) {
      // A service told to linger may outlast our patience: end its process.
      HKEY key = nullptr;
      DWORD pid = 0, size = sizeof(pid);
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name_).c_str(), 0, KEY_READ, &key) ==
          ERROR_SUCCESS) {
        RegQueryValueExW(key, L"ProcessId", nullptr, nullptr, reinterpret_cast<BYTE*>(&pid), &size);
        RegCloseKey(key);
      }
      // A pid of 0 (value or key missing) means no process to end.
      ScopedKernelHandle process(pid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)
                                     : nullptr);
      if (process) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
      }
      WaitUntil([&] { return State() == SERVICE_STOPPED; }, 5000);
    }
    ScopedServiceHandle service = OpenSvc(name_);
    if (service) DeleteService(service.get());
  }
  // The key is removed even when the service is already gone, which also clears Parameters values
  // written before or without an install.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                 (L"SYSTEM\\CurrentControlSet\\Services\\" + Utf8ToWide(name_)).c_str());
}

void TestService::SetParameter(const char* value_name, uint32_t value) {
  HKEY key = nullptr;
  // The Parameters key is created if it is missing. On failure the value is silently not written.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name_).c_str(), 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const DWORD v = value;
  RegSetValueExW(key, Utf8ToWide(value_name).c_str(), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&v), sizeof(v));
  RegCloseKey(key);
}

std::string TestService::LastArguments() {
  wchar_t buffer[512] = {};
  // One wide character is held back so the zero-filled last slot always terminates the string.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name_).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return "<no key>";
  const LONG rc = RegQueryValueExW(key, L"LastArguments", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? WideToUtf8(buffer) : "<no value>";
}

uint32_t TestService::State() {
  ScopedServiceHandle service = OpenSvc(name_);
  SERVICE_STATUS status{};
  // 0 matches no service state constant, so it signals that the query failed.
  if (!service || !QueryServiceStatus(service.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool TestService::StartAndWait() {
  {
    // The handle is closed before the wait; each poll through State opens its own.
    ScopedServiceHandle service = OpenSvc(name_);
    if (!service || !StartServiceW(service.get(), 0, nullptr)) return false;
  }
  return WaitUntil([&] { return State() == SERVICE_RUNNING; });
}

bool TestService::StopAndWait() {
  {
    ScopedServiceHandle service = OpenSvc(name_);
    SERVICE_STATUS status{};
    if (!service) return false;
    // The control's result is ignored; success is judged only by the service reaching the stopped
    // state within WaitUntil's default 15 s.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  }
  return WaitUntil([&] { return State() == SERVICE_STOPPED; });
}

}  // namespace vt
