// The calls TRemoteService makes into the Windows service control manager,
// gathered behind one interface so that tests can script an answer the
// system cannot give on demand (a service with running dependants, for one).
// Each method has the contract of the Win32 function it is named after: it
// reports failure by its result and leaves the reason in the thread's last
// error. An implementation that intercepts a call must keep that contract.
//
// Thread-safety: the system implementation is stateless and safe from any
// thread; test doubles state their own rules.
#ifndef VT_RUNNER_SERVICE_MANAGER_API_H_
#define VT_RUNNER_SERVICE_MANAGER_API_H_

#include <windows.h>

namespace vt {

class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;

  virtual SC_HANDLE OpenManager(const wchar_t* machine, DWORD access) = 0;  // OpenSCManagerW
  virtual SC_HANDLE Open(SC_HANDLE manager, const wchar_t* name, DWORD access) = 0;  // OpenServiceW
  virtual SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name,
                           DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                           const wchar_t* binary_path,
                           const wchar_t* dependencies) = 0;                // CreateServiceW
  virtual BOOL Close(SC_HANDLE handle) = 0;                                 // CloseServiceHandle
  virtual BOOL Delete(SC_HANDLE service) = 0;                               // DeleteService
  virtual BOOL QueryStatus(SC_HANDLE service, SERVICE_STATUS* status) = 0;  // QueryServiceStatus
  virtual BOOL QueryConfig(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                           DWORD* needed) = 0;  // QueryServiceConfigW
  virtual BOOL QueryConfig2(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                            DWORD* needed) = 0;  // QueryServiceConfig2W
  virtual BOOL ChangeConfig2(SC_HANDLE service, DWORD level,
                             void* info) = 0;  // ChangeServiceConfig2W
  virtual BOOL Start(SC_HANDLE service, DWORD argc, const wchar_t** argv) = 0;  // StartServiceW
  virtual BOOL Control(SC_HANDLE service, DWORD code,
                       SERVICE_STATUS* status) = 0;  // ControlService
  virtual BOOL EnumServices(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                            ENUM_SERVICE_STATUSW* services, DWORD size, DWORD* needed,
                            DWORD* returned,
                            DWORD* resume_handle) = 0;  // EnumServicesStatusW
  virtual BOOL EnumDependents(SC_HANDLE service, DWORD service_state,
                              ENUM_SERVICE_STATUSW* services, DWORD size, DWORD* needed,
                              DWORD* returned) = 0;  // EnumDependentServicesW
};

// The real service control manager. The object lives for the whole process.
ServiceManagerApi* SystemServiceManager();

}  // namespace vt

#endif  // VT_RUNNER_SERVICE_MANAGER_API_H_
