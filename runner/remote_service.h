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

namespace vt {

class ServiceManagerApi;

// The service manager's status record (SERVICE_STATUS), field for field.
struct TServiceStatus {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
};

// One service's configuration as handed to an OnReadServiceConfig listener.
class TWinServiceConfig {
 public:
  TWinServiceConfig() = default;

  // Strings emptied, numbers 0.
  void Clear();
  // Copies every field; a null source clears.
  void Assign(const TWinServiceConfig* AConfig);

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
      std::function<void(TRemoteService& Sender, const std::string& ServiceName,
                         const std::string& DisplayName, const TServiceStatus& Status)>;
  using TReadServiceConfig =
      std::function<void(TRemoteService& Sender, const TWinServiceConfig& Config)>;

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
  bool Connected() const { return FSMHandle != nullptr; }

  // Status of the open service (when one is open), then every service into Services().
  void Refresh();
  // Opens the service and queries its status, reporting it to OnReadServiceStatus.
  bool RefreshService();
  // Reads program name, display name, start type, account, service type and dependencies.
  bool RefreshServiceConfig();
  // Sends a control code; false without trying in read-only mode.
  bool Control(uint32_t Code);

  // True when the service runs at the end. Starts up to TryNumber() times,
  // each time polling every 100 ms for as long as the service's wait hint
  // (5000 ms when it gives none).
  bool Start();
  // True when the service is stopped at the end. With AStopDependentServices
  // a failed stop is retried once after the running dependants were stopped.
  bool Stop(bool AStopDependentServices);
  bool Pause();
  bool Continue();
  // Creates the service (own process, local system account, errors ignored at
  // boot) from ProgramName(), DisplayName(), StartType() and Dependencies().
  // An existing service counts as success. Always false in read-only mode.
  bool Install(bool Interactive);
  // True when the service is gone, could not be opened, or in read-only mode.
  bool Uninstall();
  // Reports every service's configuration to OnReadServiceConfig.
  void ReadServicesConfig();
  // Ends a wait of Start/Stop/Pause/Continue and ReadServicesConfig early.
  // Callable from any thread.
  void BreakOperation() { FBreakFlag = true; }

  const std::string& ProgramName() const { return FProgramName; }
  void SetProgramName(const std::string& Value) { FProgramName = Value; }
  const std::string& MachineName() const { return FMachineName; }
  void SetMachineName(const std::string& Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  const std::string& ServiceName() const { return FServiceName; }
  void SetServiceName(const std::string& Value);
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(const std::string& Value) { FDisplayName = Value; }
  const TServiceStatus& Status() const { return FStatus; }
  // "name=display name" lines of the last enumeration.
  const std::vector<std::string>& Services() const { return FServices; }
  const std::string& Arguments() const { return FArguments; }
  void SetArguments(const std::string& Value) { FArguments = Value; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& Value) { FUserName = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  int32_t ErrorCode() const { return FErrorCode; }
  const std::string& ErrorMsg() const { return FErrorMsg; }
  uint32_t StartType() const { return FStartType; }
  void SetStartType(uint32_t Value) { FStartType = Value; }
  const std::vector<std::string>& Dependencies() const { return FDependencies; }
  void SetDependencies(std::vector<std::string> Value) { FDependencies = std::move(Value); }
  // The cached description, queried from the service while none is cached.
  std::string GetDescription();
  void SetDescription(const std::string& Value);
  void* ServiceHandle() const { return FSCHandle; }
  // Types Refresh and ReadServicesConfig enumerate (drivers and Win32 services by default).
  uint32_t ServicesType() const { return FServicesType; }
  void SetServicesType(uint32_t Value) { FServicesType = Value; }
  // The open service's own type, filled by RefreshServiceConfig.
  uint32_t ServiceType() const { return FServiceType; }
  // Attempts of Start and of each stop, pause or continue (3).
  int32_t TryNumber() const { return FTryNumber; }
  void SetTryNumber(int32_t Value) { FTryNumber = Value; }
  void SetOnReadServiceStatus(TReadServiceStatus Value) { FOnReadServiceStatus = std::move(Value); }
  void SetOnReadServiceConfig(TReadServiceConfig Value) { FOnReadServiceConfig = std::move(Value); }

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
                    const TServiceStatus& status);
  void RecordError(uint32_t code, const char* pattern = nullptr);

  ServiceManagerApi* const api_;
  uint64_t errors_recorded_ = 0;  // lets an operation tell whether it already recorded its failure

  bool FReadOnly = true;
  std::string FMachineName;
  std::string FServiceName;
  std::string FProgramName;
  std::vector<std::string> FServices;
  void* FSMHandle = nullptr;
  void* FSCHandle = nullptr;
  std::string FArguments;
  TServiceStatus FStatus;
  std::string FUserName;
  std::string FPassword;
  int32_t FTryNumber = 3;
  std::string FErrorMsg;
  int32_t FErrorCode = 0;
  std::string FDisplayName;
  uint32_t FStartType = 3;  // demand start
  std::vector<std::string> FDependencies;
  bool FModified = false;
  TReadServiceStatus FOnReadServiceStatus;
  uint32_t FServicesType = 0x3B;
  uint32_t FServiceType = 0;
  TReadServiceConfig FOnReadServiceConfig;
  TWinServiceConfig FSvcConfig;
  std::string FDescription;
  std::atomic<bool> FBreakFlag{false};
};

}  // namespace vt

#endif  // VT_RUNNER_REMOTE_SERVICE_H_
