// installer_svcctl.exe pause|continue NAME: sends the control code to a
// service, for the scenario scripts (Wine's sc.exe has no pause or continue).
// Exit code 0 when the service manager accepted the control.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform/scoped_handle.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: installer_svcctl pause|continue NAME\n");
    return 2;
  }
  DWORD code = 0;
  if (std::wcscmp(argv[1], L"pause") == 0) {
    code = SERVICE_CONTROL_PAUSE;
  } else if (std::wcscmp(argv[1], L"continue") == 0) {
    code = SERVICE_CONTROL_CONTINUE;
  } else {
    std::fprintf(stderr, "unknown control\n");
    return 2;
  }
  vt::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 1;
  vt::ScopedServiceHandle service(
      OpenServiceW(manager.get(), argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  const bool ok = service && ControlService(service.get(), code, &status);
  if (!ok) std::fprintf(stderr, "control failed: %lu\n", GetLastError());
  return ok ? 0 : 1;
}
