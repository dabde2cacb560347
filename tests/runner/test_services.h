// Real services for the controller's tests: VTTestSvc.exe installed under a
// unique name straight through the Win32 calls (so that a fault in the code
// under test cannot hide behind its own set-up), removed again at the end
// however the test went.
#ifndef VT_TESTS_RUNNER_TEST_SERVICES_H_
#define VT_TESTS_RUNNER_TEST_SERVICES_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "runner/service_manager_api.h"

namespace vt {

std::string TestServicePath();  // VTTestSvc.exe beside the running test program
std::string UniqueServiceName(const std::string& tag);

// Polls for up to timeout_ms; true once pred() holds.
template <typename Pred>
bool WaitUntil(Pred pred, uint32_t timeout_ms = 15000) {
  const DWORD start = GetTickCount();
  while (!pred()) {
    if (GetTickCount() - start > timeout_ms) return false;
    Sleep(50);
  }
  return true;
}

class TestService {
 public:
  // Installs VTTestSvc.exe (demand start) as `name`, with `args` after the path.
  explicit TestService(std::string name, const std::string& args = "",
                       const std::string& display_name = "");
  // Installs nothing; only removes `name` at the end (for tests that install it themselves).
  struct CleanupOnly {};
  TestService(CleanupOnly, std::string name) : name_(std::move(name)) {}
  // Stops (or, when it will not stop, kills) and deletes the service.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  const std::string& name() const { return name_; }
  bool installed() const { return installed_; }
  // A DWORD under the service's Parameters key, read by the service at start.
  void SetParameter(const char* value_name, uint32_t value);
  std::string LastArguments();
  // Current state, 0 when the service cannot be queried (for example, it is gone).
  uint32_t State();
  // Starts through the system and waits until it runs.
  bool StartAndWait();
  // Stops through the system and waits until it stopped.
  bool StopAndWait();

 private:
  std::string name_;
  bool installed_ = false;
};

bool ServiceExists(const std::string& name);

// Passes every call to the system's service manager; tests override single calls.
class ForwardingApi : public ServiceManagerApi {
 public:
  SC_HANDLE OpenManager(const wchar_t* machine, DWORD access) override {
    return sys_->OpenManager(machine, access);
  }
  SC_HANDLE Open(SC_HANDLE manager, const wchar_t* name, DWORD access) override {
    return sys_->Open(manager, name, access);
  }
  SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name,
                   DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                   const wchar_t* binary_path, const wchar_t* dependencies) override {
    return sys_->Create(manager, name, display_name, access, service_type, start_type,
                        error_control, binary_path, dependencies);
  }
  BOOL Close(SC_HANDLE handle) override { return sys_->Close(handle); }
  BOOL Delete(SC_HANDLE service) override { return sys_->Delete(service); }
  BOOL QueryStatus(SC_HANDLE service, SERVICE_STATUS* status) override {
    return sys_->QueryStatus(service, status);
  }
  BOOL QueryConfig(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                   DWORD* needed) override {
    return sys_->QueryConfig(service, config, size, needed);
  }
  BOOL QueryConfig2(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                    DWORD* needed) override {
    return sys_->QueryConfig2(service, level, buffer, size, needed);
  }
  BOOL ChangeConfig2(SC_HANDLE service, DWORD level, void* info) override {
    return sys_->ChangeConfig2(service, level, info);
  }
  BOOL Start(SC_HANDLE service, DWORD argc, const wchar_t** argv) override {
    return sys_->Start(service, argc, argv);
  }
  BOOL Control(SC_HANDLE service, DWORD code, SERVICE_STATUS* status) override {
    return sys_->Control(service, code, status);
  }
  BOOL EnumServices(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                    ENUM_SERVICE_STATUSW* services, DWORD size, DWORD* needed, DWORD* returned,
                    DWORD* resume_handle) override {
    return sys_->EnumServices(manager, service_type, service_state, services, size, needed,
                              returned, resume_handle);
  }
  BOOL EnumDependents(SC_HANDLE service, DWORD service_state, ENUM_SERVICE_STATUSW* services,
                      DWORD size, DWORD* needed, DWORD* returned) override {
    return sys_->EnumDependents(service, service_state, services, size, needed, returned);
  }

 protected:
  ServiceManagerApi* sys_ = SystemServiceManager();
};

// Counts the calls that change a service's state.
class CountingApi : public ForwardingApi {
 public:
  BOOL Start(SC_HANDLE service, DWORD argc, const wchar_t** argv) override {
    ++starts;
    return ForwardingApi::Start(service, argc, argv);
  }
  BOOL Control(SC_HANDLE service, DWORD code, SERVICE_STATUS* status) override {
    ++controls;
    return ForwardingApi::Control(service, code, status);
  }
  SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name,
                   DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                   const wchar_t* binary_path, const wchar_t* dependencies) override {
    ++creates;
    return ForwardingApi::Create(manager, name, display_name, access, service_type, start_type,
                                 error_control, binary_path, dependencies);
  }
  BOOL Delete(SC_HANDLE service) override {
    ++deletes;
    return ForwardingApi::Delete(service);
  }
  int starts = 0;
  int controls = 0;
  int creates = 0;
  int deletes = 0;
};

}  // namespace vt

#endif  // VT_TESTS_RUNNER_TEST_SERVICES_H_
