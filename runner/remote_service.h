// TRemoteService: a controller for one Windows service on the local or a
// named machine, through the service control manager. It connects, queries
// status and configuration, starts with retries while honouring the
// service's wait hints, stops (optionally taking the running dependants down
// first), pauses, continues, sends control codes, installs, uninstalls, reads
// and changes descriptions and lists every service with its configuration.
//
// No operation raises for a service-manager failure: it answers false and
// leaves the system's code in ErrorCode() and its text in ErrorMsg(), start
// failures prefixed "Service start: " and install failures "Service install: ".
// A later success does not clear them.
//
// Thread-safety: not synchronised; one thread at a time, except that
// BreakOperation() may be called from any thread while Start, Stop, Pause,
// Continue or ReadServicesConfig run. Listeners run on the calling thread.
#ifndef VT_RUNNER_REMOTE_SERVICE_H_
#define VT_RUNNER_REMOTE_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_handle.h"

namespace vt {

class ServiceManagerApi;

// Handles of the service manager and its services, closed through the
// controller's ServiceManagerApi so that a scripted manager sees every close.
struct ServiceManagerHandleTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  void Close(Handle handle) const;
  ServiceManagerApi* api = nullptr;
};
using ScopedServiceManagerHandle = ScopedHandle<ServiceManagerHandleTraits>;

// The service manager's status record (SERVICE_STATUS), field for field.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// One service's configuration as handed to an OnReadServiceConfig listener.
class TWinServiceConfig {
 public:
  TWinServiceConfig() = default;

  // Strings emptied, numbers 0.
  void Clear();
  // Copies every field; a null source clears.
  void Assign(const TWinServiceConfig* config);

  std::string ServiceName;
  std::string DisplayName;
  std::string Description;
  uint32_t ServiceType = 0;
  uint32_t StartType = 0;
  std::string FileName;
  uint32_t CurrentState = 0;
  std::string UserName;
  uint32_t WaitHint = 0;
  uint32_t ControlsAccepted = 0;
};

class TRemoteService {
 public:
  using TReadServiceStatus =
      std::function<void(TRemoteService& sender, const std::string& service_name,
                         const std::string& display_name, const ServiceStatus& status)>;
  using TReadServiceConfig =
      std::function<void(TRemoteService& sender, const TWinServiceConfig& config)>;

  // api: the service manager to talk to; null means the system's. It must
  // outlive the controller.
  explicit TRemoteService(ServiceManagerApi* api = nullptr);
  ~TRemoteService();
  TRemoteService(const TRemoteService&) = delete;
  TRemoteService& operator=(const TRemoteService&) = delete;

  // Opens the service manager of MachineName() with the access ReadOnly()
  // asks for, after disconnecting.
  bool Connect();
  void Disconnect();
  bool Connected() const { return manager_handle_.valid(); }

  // Status of the open service (when one is open), then every service into Services().
  void Refresh();
  // Opens the service and queries its status, reporting it to OnReadServiceStatus.
  bool RefreshService();
  // Reads program name, display name, start type, account, service type and dependencies.
  bool RefreshServiceConfig();
  // Sends a control code; false without trying in read-only mode.
  bool Control(uint32_t code);

  // True when the service runs at the end. Starts up to TryNumber() times,
  // each time polling every 100 ms for as long as the service's wait hint
  // (5000 ms when it gives none).
  bool Start();
  // True when the service is stopped at the end. With stop_dependent_services
  // a failed stop is retried once after the running dependants were stopped.
  bool Stop(bool stop_dependent_services);
  bool Pause();
  bool Continue();
  // Creates the service (own process, local system account, errors ignored at
  // boot) from ProgramName(), DisplayName(), StartType() and Dependencies().
  // An existing service counts as success. Always false in read-only mode.
  bool Install(bool interactive);
  // True when the service is gone, could not be opened, or in read-only mode.
  bool Uninstall();
  // Reports every service's configuration to OnReadServiceConfig.
  void ReadServicesConfig();
  // Ends a wait of Start/Stop/Pause/Continue and ReadServicesConfig early.
  // Callable from any thread.
  void BreakOperation() { break_flag_ = true; }

  const std::string& ProgramName() const { return program_name_; }
  void SetProgramName(const std::string& value) { program_name_ = value; }
  const std::string& MachineName() const { return machine_name_; }
  void SetMachineName(const std::string& value);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  const std::string& ServiceName() const { return service_name_; }
  void SetServiceName(const std::string& value);
  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(const std::string& value) { display_name_ = value; }
  const ServiceStatus& Status() const { return status_; }
  // "name=display name" lines of the last enumeration.
  const std::vector<std::string>& Services() const { return services_; }
  const std::string& Arguments() const { return arguments_; }
  void SetArguments(const std::string& value) { arguments_ = value; }
  const std::string& UserName() const { return user_name_; }
  void SetUserName(const std::string& value) { user_name_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  int32_t ErrorCode() const { return error_code_; }
  const std::string& ErrorMsg() const { return error_msg_; }
  uint32_t StartType() const { return start_type_; }
  void SetStartType(uint32_t value) { start_type_ = value; }
  const std::vector<std::string>& Dependencies() const { return dependencies_; }
  void SetDependencies(std::vector<std::string> value) { dependencies_ = std::move(value); }
  // The cached description, queried from the service while none is cached.
  std::string GetDescription();
  void SetDescription(const std::string& value);
  void* ServiceHandle() const { return service_handle_.get(); }
  // Types Refresh and ReadServicesConfig enumerate (drivers and Win32 services by default).
  uint32_t ServicesType() const { return services_type_; }
  void SetServicesType(uint32_t value) { services_type_ = value; }
  // The open service's own type, filled by RefreshServiceConfig.
  uint32_t ServiceType() const { return service_type_; }
  // Attempts of Start and of each stop, pause or continue (3).
  int32_t TryNumber() const { return try_number_; }
  void SetTryNumber(int32_t value) { try_number_ = value; }
  void SetOnReadServiceStatus(TReadServiceStatus value) {
    on_read_service_status_ = std::move(value);
  }
  void SetOnReadServiceConfig(TReadServiceConfig value) {
    on_read_service_config_ = std::move(value);
  }

 private:
  bool OpenCurrentService();
  void CloseCurrentService();
  bool QueryStatus(bool record_failure, const char* pattern = nullptr);
  // Polls every 100 ms until the state is reached, a break is asked for, or
  // the last status's wait hint (5000 ms when 0) has passed.
  void WaitForState(uint32_t wanted, const char* pattern = nullptr);
  bool ControlAndWait(uint32_t code, uint32_t wanted);
  bool StopDependentServices();
  bool EnumerateServices(std::vector<std::pair<std::string, std::string>>* services);
  void ReportStatus(const std::string& name, const std::string& display_name,
                    const ServiceStatus& status);
  void RecordError(uint32_t code, const char* pattern = nullptr);

  ServiceManagerApi* const api_;
  uint64_t errors_recorded_ = 0;  // lets an operation tell whether it already recorded its failure

  bool read_only_ = true;
  std::string machine_name_;
  std::string service_name_;
  std::string program_name_;
  std::vector<std::string> services_;
  ScopedServiceManagerHandle manager_handle_;
  ScopedServiceManagerHandle service_handle_;
  std::string arguments_;
  ServiceStatus status_;
  std::string user_name_;
  std::string password_;
  int32_t try_number_ = 3;
  std::string error_msg_;
  int32_t error_code_ = 0;
  std::string display_name_;
  uint32_t start_type_ = 3;  // demand start
  std::vector<std::string> dependencies_;
  bool modified_ = false;
  TReadServiceStatus on_read_service_status_;
  uint32_t services_type_ = 0x3B;
  uint32_t service_type_ = 0;
  TReadServiceConfig on_read_service_config_;
  TWinServiceConfig svc_config_;
  std::string description_;
  std::atomic<bool> break_flag_{false};
};

}  // namespace vt

#endif  // VT_RUNNER_REMOTE_SERVICE_H_
