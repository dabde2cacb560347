/*
 * Connects ServiceManagerApi to the real service control manager. SystemApi passes each call's
 * arguments straight to the matching Win32 function and returns its result unchanged, so failures
 * and the thread's last error come from the system itself. SystemApi has no fields, so one shared
 * instance can serve every caller. SystemServiceManager hands out that instance, which is built on
 * first use and lives until the process ends.
 */
#include "runner/service_manager_api.h"

namespace vt {
namespace {

// final and stateless: every call goes directly to the system with nothing cached between calls.
class SystemApi final : public ServiceManagerApi {
 public:
  SC_HANDLE OpenManager(const wchar_t* machine, DWORD access) override {
    return OpenSCManagerW(machine, nullptr, access);
  }
  SC_HANDLE Open(SC_HANDLE manager, const wchar_t* name, DWORD access) override {
    return OpenServiceW(manager, name, access);
  }
  SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name,
                   DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                   const wchar_t* binary_path, const wchar_t* dependencies) override {
    // The load order group, tag id, account name and password are always passed as null, so none
    // of them can be set through this interface.
    return CreateServiceW(manager, name, display_name, access, service_type, start_type,
                          error_control, binary_path, nullptr, nullptr, dependencies, nullptr,
                          nullptr);
  }
  BOOL Close(SC_HANDLE handle) override { return CloseServiceHandle(handle); }
  BOOL Delete(SC_HANDLE service) override { return DeleteService(service); }
  BOOL QueryStatus(SC_HANDLE service, SERVICE_STATUS* status) override {
    return QueryServiceStatus(service, status);
  }
  BOOL QueryConfig(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                   DWORD* needed) override {
    return QueryServiceConfigW(service, config, size, needed);
  }
  BOOL QueryConfig2(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                    DWORD* needed) override {
    return QueryServiceConfig2W(service, level, buffer, size, needed);
  }
  BOOL ChangeConfig2(SC_HANDLE service, DWORD level, void* info) override {
    return ChangeServiceConfig2W(service, level, info);
  }
  BOOL Start(SC_HANDLE service, DWORD argc, const wchar_t** argv) override {
    return StartServiceW(service, argc, argv);
  }
  BOOL Control(SC_HANDLE service, DWORD code, SERVICE_STATUS* status) override {
    return ControlService(service, code, status);
  }
  BOOL EnumServices(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                    ENUM_SERVICE_STATUSW* services, DWORD size, DWORD* needed, DWORD* returned,
                    DWORD* resume_handle) override {
    // The caller supplies the buffer. When it is too small, needed reports the size required, and
    // resume_handle lets a caller continue an enumeration across several calls.
    return EnumServicesStatusW(manager, service_type, service_state, services, size, needed,
                               returned, resume_handle);
  }
  BOOL EnumDependents(SC_HANDLE service, DWORD service_state, ENUM_SERVICE_STATUSW* services,
                      DWORD size, DWORD* needed, DWORD* returned) override {
    return EnumDependentServicesW(service, service_state, services, size, needed, returned);
  }
};

}  // namespace

ServiceManagerApi* SystemServiceManager() {
  // A function-local static is built once, on the first call, even when threads race to it. Every
  // caller gets the same pointer.
  static SystemApi api;
  return &api;
}

}  // namespace vt
