#include "runner/remote_service.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "runner/service_manager_api.h"

namespace vt {
namespace {

// Localisable texts of the two failures users see most.
constexpr char kServiceInstallPattern[] = "Service install: %s";
constexpr char kServiceStartPattern[] = "Service start: %s";

constexpr DWORD kPollIntervalMs = 100;
constexpr DWORD kDefaultWaitHintMs = 5000;
constexpr DWORD kEnumEntries = 120;
constexpr DWORD kDependentsBufferSize = 4096;
constexpr DWORD kConfigBufferSize = 8192;
constexpr DWORD kQueryBufferSize = 2048;
constexpr DWORD kGrowLimit = 32767;

TServiceStatus FromSystem(const SERVICE_STATUS& s) {
  TServiceStatus r;
  r.ServiceType = s.dwServiceType;
  r.CurrentState = s.dwCurrentState;
  r.ControlsAccepted = s.dwControlsAccepted;
  r.Win32ExitCode = s.dwWin32ExitCode;
  r.ServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  r.CheckPoint = s.dwCheckPoint;
  r.WaitHint = s.dwWaitHint;
  return r;
}

SC_HANDLE Sc(void* h) { return static_cast<SC_HANDLE>(h); }

std::string FromWide(const wchar_t* s) { return s ? WideToUtf8(s) : std::string(); }

// Byte buffer with the alignment the service manager's records need.
class RecordBuffer {
 public:
  explicit RecordBuffer(DWORD size) { Resize(size); }
  void Resize(DWORD size) {
    words_.assign(size / sizeof(uint64_t) + 1, 0);
    size_ = size;
  }
  BYTE* data() { return reinterpret_cast<BYTE*>(words_.data()); }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(words_.data());
  }
  DWORD size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  DWORD size_ = 0;
};

// A service handle that closes itself.
class ScopedService {
 public:
  ScopedService(ServiceManagerApi* api, SC_HANDLE h) : api_(api), h_(h) {}
  ~ScopedService() {
    if (h_) api_->Close(h_);
  }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  ServiceManagerApi* api_;
  SC_HANDLE h_;
};

// A query with a growing buffer: starts at `size` and follows the size the
// call asks for while it answers that the buffer is too small and the buffer
// has not yet passed kGrowLimit.
template <typename Query>
bool QueryGrowing(RecordBuffer* buffer, Query query) {
  for (;;) {
    DWORD needed = 0;
    if (query(buffer->data(), buffer->size(), &needed)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || buffer->size() > kGrowLimit ||
        needed <= buffer->size()) {
      SetLastError(error);
      return false;
    }
    buffer->Resize(needed);
  }
}

std::vector<std::string> MultiStringToList(const wchar_t* p) {
  std::vector<std::string> list;
  if (!p) return list;
  while (*p) {
    const size_t n = std::wcslen(p);
    list.push_back(WideToUtf8(std::wstring_view(p, n)));
    p += n + 1;
  }
  return list;
}

}  // namespace

void TWinServiceConfig::Clear() { *this = TWinServiceConfig(); }

void TWinServiceConfig::Assign(const TWinServiceConfig* AConfig) {
  if (AConfig == this) return;
  if (AConfig)
    *this = *AConfig;
  else
    Clear();
}

TRemoteService::TRemoteService(ServiceManagerApi* api) : api_(api ? api : SystemServiceManager()) {
  (void)FModified;
}

TRemoteService::~TRemoteService() { Disconnect(); }

void TRemoteService::RecordError(uint32_t code, const char* pattern) {
  FErrorCode = static_cast<int32_t>(code);
  const std::string text = SystemErrorMessage(code);
  if (pattern) {
    std::string msg = pattern;
    const size_t at = msg.find("%s");
    if (at != std::string::npos) msg.replace(at, 2, text);
    FErrorMsg = std::move(msg);
  } else {
    FErrorMsg = text;
  }
  ++errors_recorded_;
}

void TRemoteService::ReportStatus(const std::string& name, const std::string& display_name,
                                  const TServiceStatus& status) {
  if (FOnReadServiceStatus) FOnReadServiceStatus(*this, name, display_name, status);
}

bool TRemoteService::Connect() {
  Disconnect();
  const std::wstring machine = Utf8ToWide(FMachineName);
  SC_HANDLE h = api_->OpenManager(machine.empty() ? nullptr : machine.c_str(),
                                  FReadOnly ? GENERIC_READ : SC_MANAGER_ALL_ACCESS);
  if (!h) {
    RecordError(GetLastError());
    return false;
  }
  FSMHandle = h;
  return true;
}

void TRemoteService::Disconnect() {
  if (!FSMHandle) return;
  CloseCurrentService();
  api_->Close(Sc(FSMHandle));
  FSMHandle = nullptr;
  FServices.clear();
}

void TRemoteService::CloseCurrentService() {
  if (FSCHandle) api_->Close(Sc(FSCHandle));
  FSCHandle = nullptr;
}

bool TRemoteService::OpenCurrentService() {
  if (FSCHandle) return true;
  if (!FSMHandle) {
    RecordError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (FServiceName.empty()) {
    RecordError(ERROR_INVALID_NAME);
    return false;
  }
  SC_HANDLE h = api_->Open(Sc(FSMHandle), Utf8ToWide(FServiceName).c_str(),
                           FReadOnly ? GENERIC_READ : SERVICE_ALL_ACCESS);
  if (!h) {
    RecordError(GetLastError());
    return false;
  }
  FSCHandle = h;
  return true;
}

bool TRemoteService::QueryStatus(bool record_failure, const char* pattern) {
  SERVICE_STATUS s{};
  if (!api_->QueryStatus(Sc(FSCHandle), &s)) {
    if (record_failure) RecordError(GetLastError(), pattern);
    return false;
  }
  FStatus = FromSystem(s);
  return true;
}

void TRemoteService::WaitForState(uint32_t wanted, const char* pattern) {
  const uint32_t limit = FStatus.WaitHint ? FStatus.WaitHint : kDefaultWaitHintMs;
  const uint32_t start = TickCount32();
  while (FStatus.CurrentState != wanted && !FBreakFlag && TickCount32() - start < limit) {
    SleepMs(kPollIntervalMs);
    if (!QueryStatus(true, pattern)) return;
  }
}

void TRemoteService::Refresh() {
  if (FSCHandle) QueryStatus(true);
  if (!FSMHandle) return;
  std::vector<std::pair<std::string, std::string>> services;
  EnumerateServices(&services);
  FServices.clear();
  for (const auto& [name, display] : services) FServices.push_back(name + "=" + display);
}

bool TRemoteService::RefreshService() {
  if (!OpenCurrentService()) return false;
  if (!QueryStatus(true)) return false;
  ReportStatus(FServiceName, FDisplayName, FStatus);
  return true;
}

bool TRemoteService::RefreshServiceConfig() {
  if (!OpenCurrentService()) return false;
  RecordBuffer buffer(kConfigBufferSize);
  if (!QueryGrowing(&buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
        return api_->QueryConfig(Sc(FSCHandle), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data),
                                 size, needed);
      })) {
    RecordError(GetLastError());
    return false;
  }
  const auto* config = buffer.as<QUERY_SERVICE_CONFIGW>();
  FProgramName = FromWide(config->lpBinaryPathName);
  FDisplayName = FromWide(config->lpDisplayName);
  FStartType = config->dwStartType;
  FUserName = FromWide(config->lpServiceStartName);
  FServiceType = config->dwServiceType;
  FDependencies = MultiStringToList(config->lpDependencies);
  return true;
}

bool TRemoteService::Control(uint32_t Code) {
  if (FReadOnly) {
    RecordError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!OpenCurrentService()) return false;
  SERVICE_STATUS s{};
  if (!api_->Control(Sc(FSCHandle), Code, &s)) {
    const DWORD error = GetLastError();
    // For these answers the system still fills in the current status.
    if (error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
        error == ERROR_SERVICE_NOT_ACTIVE)
      FStatus = FromSystem(s);
    RecordError(error);
    return false;
  }
  FStatus = FromSystem(s);
  return true;
}

bool TRemoteService::Start() {
  FBreakFlag = false;
  if (!OpenCurrentService()) {
    RecordError(static_cast<uint32_t>(FErrorCode), kServiceStartPattern);
    return false;
  }
  if (!QueryStatus(true, kServiceStartPattern)) return false;
  if (FStatus.CurrentState == SERVICE_RUNNING) return true;

  const uint32_t initial_state = FStatus.CurrentState;
  const uint64_t errors_before = errors_recorded_;
  const std::wstring argument = Utf8ToWide(FArguments);
  const wchar_t* argv[1] = {argument.c_str()};
  int32_t tries = FTryNumber;
  for (;;) {
    SleepMs(kPollIntervalMs);
    if (!api_->Start(Sc(FSCHandle), FArguments.empty() ? 0 : 1,
                     FArguments.empty() ? nullptr : argv)) {
      // Also the way out when an earlier attempt is still pending: the
      // system then answers that the service already runs.
      RecordError(GetLastError(), kServiceStartPattern);
      QueryStatus(false);
      break;
    }
    if (!QueryStatus(true, kServiceStartPattern)) break;
    WaitForState(SERVICE_RUNNING, kServiceStartPattern);
    if (FBreakFlag || FStatus.CurrentState == SERVICE_RUNNING || --tries <= 0) break;
  }

  const bool running = FStatus.CurrentState == SERVICE_RUNNING;
  if (!running && errors_recorded_ == errors_before) {
    // Every start call was accepted but the service never came up: say why.
    uint32_t reason = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (FBreakFlag)
      reason = ERROR_CANCELLED;
    else if (FStatus.CurrentState == SERVICE_STOPPED && FStatus.Win32ExitCode != NO_ERROR)
      reason = FStatus.Win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                   ? FStatus.ServiceSpecificExitCode
                   : FStatus.Win32ExitCode;
    RecordError(reason != NO_ERROR ? reason : ERROR_SERVICE_REQUEST_TIMEOUT, kServiceStartPattern);
  }
  if (FStatus.CurrentState != initial_state) ReportStatus(FServiceName, FDisplayName, FStatus);
  return running;
}

bool TRemoteService::ControlAndWait(uint32_t code, uint32_t wanted) {
  FBreakFlag = false;
  if (!OpenCurrentService()) return false;
  if (!QueryStatus(true)) return false;
  if (FStatus.CurrentState == wanted) return true;

  const uint32_t initial_state = FStatus.CurrentState;
  const uint64_t errors_before = errors_recorded_;
  int32_t tries = FTryNumber;
  for (;;) {
    // A refused control still waits: the service may be on its way already
    // (a stop sent while another party's stop is pending is refused).
    Control(code);
    if (!QueryStatus(true)) break;
    WaitForState(wanted);
    if (FBreakFlag || FStatus.CurrentState == wanted || --tries <= 0) break;
  }

  const bool reached = FStatus.CurrentState == wanted;
  if (!reached && errors_recorded_ == errors_before)
    RecordError(FBreakFlag ? ERROR_CANCELLED : ERROR_SERVICE_REQUEST_TIMEOUT);
  if (FStatus.CurrentState != initial_state) ReportStatus(FServiceName, FDisplayName, FStatus);
  return reached;
}

bool TRemoteService::Stop(bool AStopDependentServices) {
  const bool stopped = ControlAndWait(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
  if (stopped || !AStopDependentServices || !FSCHandle) return stopped;
  StopDependentServices();
  return ControlAndWait(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
}

bool TRemoteService::StopDependentServices() {
  RecordBuffer buffer(kDependentsBufferSize);
  DWORD needed = 0, count = 0;
  if (!api_->EnumDependents(Sc(FSCHandle), SERVICE_ACTIVE, buffer.as<ENUM_SERVICE_STATUSW>(),
                            buffer.size(), &needed, &count)) {
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
      buffer.Resize(needed);
      if (api_->EnumDependents(Sc(FSCHandle), SERVICE_ACTIVE, buffer.as<ENUM_SERVICE_STATUSW>(),
                               buffer.size(), &needed, &count))
        error = NO_ERROR;
      else
        error = GetLastError();
    }
    if (error != NO_ERROR) {
      RecordError(error);
      return false;
    }
  }
  std::vector<std::string> names;
  const auto* entries = buffer.as<ENUM_SERVICE_STATUSW>();
  for (DWORD i = 0; i < count; ++i) names.push_back(FromWide(entries[i].lpServiceName));
  if (names.empty()) return true;

  TRemoteService dependant(api_);
  dependant.SetMachineName(FMachineName);
  dependant.SetReadOnly(false);
  if (FOnReadServiceStatus) dependant.SetOnReadServiceStatus(FOnReadServiceStatus);
  bool ok = dependant.Connect();
  for (size_t i = 0; ok && i < names.size(); ++i) {
    dependant.SetServiceName(names[i]);
    ok = dependant.Stop(false);
  }
  if (!ok) {
    FErrorCode = dependant.FErrorCode;
    FErrorMsg = dependant.FErrorMsg;
    ++errors_recorded_;
  }
  return ok;
}

bool TRemoteService::Pause() { return ControlAndWait(SERVICE_CONTROL_PAUSE, SERVICE_PAUSED); }

bool TRemoteService::Continue() {
  return ControlAndWait(SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING);
}

bool TRemoteService::Install(bool Interactive) {
  if (FReadOnly) {
    RecordError(ERROR_ACCESS_DENIED, kServiceInstallPattern);
    return false;
  }
  if (!FSMHandle) {
    RecordError(ERROR_INVALID_HANDLE, kServiceInstallPattern);
    return false;
  }
  if (FDisplayName.empty()) FDisplayName = FServiceName;
  std::wstring dependencies;
  for (const std::string& d : FDependencies) {
    dependencies += Utf8ToWide(d);
    dependencies.push_back(L'\0');
  }
  dependencies.push_back(L'\0');
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  if (Interactive) type |= SERVICE_INTERACTIVE_PROCESS;
  // The handle is kept for later operations, Uninstall among them: it needs
  // the right to delete, which the generic rights do not carry.
  SC_HANDLE h = api_->Create(
      Sc(FSMHandle), Utf8ToWide(FServiceName).c_str(), Utf8ToWide(FDisplayName).c_str(),
      GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE, type, FStartType,
      SERVICE_ERROR_IGNORE, Utf8ToWide(FProgramName).c_str(), dependencies.c_str());
  if (h) {
    CloseCurrentService();
    FSCHandle = h;
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_SERVICE_EXISTS) return true;
  RecordError(error, kServiceInstallPattern);
  return false;
}

bool TRemoteService::Uninstall() {
  if (FReadOnly || !OpenCurrentService()) return true;
  if (QueryStatus(true) && FStatus.CurrentState != SERVICE_STOPPED) Stop(false);
  if (api_->Delete(Sc(FSCHandle))) return true;
  RecordError(GetLastError());
  CloseCurrentService();
  return false;
}

std::string TRemoteService::GetDescription() {
  if (!FDescription.empty() || !OpenCurrentService()) return FDescription;
  RecordBuffer buffer(kQueryBufferSize);
  if (!QueryGrowing(&buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
        return api_->QueryConfig2(Sc(FSCHandle), SERVICE_CONFIG_DESCRIPTION, data, size, needed);
      })) {
    RecordError(GetLastError());
    return FDescription;
  }
  FDescription = FromWide(buffer.as<SERVICE_DESCRIPTIONW>()->lpDescription);
  return FDescription;
}

void TRemoteService::SetDescription(const std::string& Value) {
  if (!OpenCurrentService()) return;
  std::wstring text = Utf8ToWide(Value);
  SERVICE_DESCRIPTIONW info{text.data()};
  if (!api_->ChangeConfig2(Sc(FSCHandle), SERVICE_CONFIG_DESCRIPTION, &info)) {
    RecordError(GetLastError());
    return;
  }
  FDescription = Value;
}

void TRemoteService::SetMachineName(const std::string& Value) {
  if (Value == FMachineName) return;
  Disconnect();
  FMachineName = Value;
  FDescription.clear();
}

void TRemoteService::SetServiceName(const std::string& Value) {
  // The cached description belongs to the old name even when its handle is
  // already closed.
  if (FSCHandle || Value != FServiceName) FDescription.clear();
  CloseCurrentService();
  FServiceName = Value;
}

void TRemoteService::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  FReadOnly = Value;
  if (Connected()) Connect();
}

bool TRemoteService::EnumerateServices(std::vector<std::pair<std::string, std::string>>* services) {
  if (!FSMHandle) return false;
  services->clear();
  std::vector<TServiceStatus> statuses;
  RecordBuffer buffer(kEnumEntries * sizeof(ENUM_SERVICE_STATUSW));
  DWORD resume = 0;
  bool complete = false;
  for (;;) {
    DWORD needed = 0, count = 0;
    const DWORD position = resume;
    const BOOL ok = api_->EnumServices(Sc(FSMHandle), FServicesType, SERVICE_STATE_ALL,
                                       buffer.as<ENUM_SERVICE_STATUSW>(), buffer.size(), &needed,
                                       &count, &resume);
    const DWORD error = ok ? NO_ERROR : GetLastError();
    if (!ok && error != ERROR_MORE_DATA) {
      RecordError(error);
      break;
    }
    const auto* entries = buffer.as<ENUM_SERVICE_STATUSW>();
    const size_t batch_start = services->size();
    for (DWORD i = 0; i < count; ++i) {
      services->emplace_back(FromWide(entries[i].lpServiceName),
                             FromWide(entries[i].lpDisplayName));
      statuses.push_back(FromSystem(entries[i].ServiceStatus));
    }
    if (ok) {
      complete = true;
      break;
    }
    if (count == 0 || resume == position) {
      // Not even one entry fitted, or the resume position did not move (Wine
      // does not move it), so the same entries would come again: read them
      // anew into the size asked for.
      services->resize(batch_start);
      statuses.resize(batch_start);
      if (needed <= buffer.size()) {
        RecordError(error);
        break;
      }
      buffer.Resize(needed);
    }
  }
  for (size_t i = 0; i < services->size(); ++i)
    ReportStatus((*services)[i].first, (*services)[i].second, statuses[i]);
  return complete;
}

void TRemoteService::ReadServicesConfig() {
  FBreakFlag = false;
  std::vector<std::pair<std::string, std::string>> services;
  if (!EnumerateServices(&services)) return;
  RecordBuffer config_buffer(kQueryBufferSize);
  RecordBuffer description_buffer(kQueryBufferSize);
  for (const auto& entry : services) {
    if (FBreakFlag) break;
    ScopedService service(api_, api_->Open(Sc(FSMHandle), Utf8ToWide(entry.first).c_str(),
                                           FReadOnly ? GENERIC_READ : SERVICE_ALL_ACCESS));
    if (!service.get()) {
      RecordError(GetLastError());
      continue;
    }
    FSvcConfig.Clear();
    FSvcConfig.ServiceName = entry.first;
    SERVICE_STATUS s{};
    if (api_->QueryStatus(service.get(), &s)) {
      FSvcConfig.ServiceType = s.dwServiceType;
      FSvcConfig.CurrentState = s.dwCurrentState;
      FSvcConfig.WaitHint = s.dwWaitHint;
      FSvcConfig.ControlsAccepted = s.dwControlsAccepted;
    } else {
      RecordError(GetLastError());
    }
    if (QueryGrowing(&config_buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
          return api_->QueryConfig(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data),
                                   size, needed);
        })) {
      const auto* config = config_buffer.as<QUERY_SERVICE_CONFIGW>();
      FSvcConfig.FileName = FromWide(config->lpBinaryPathName);
      FSvcConfig.DisplayName = FromWide(config->lpDisplayName);
      FSvcConfig.StartType = config->dwStartType;
      FSvcConfig.UserName = FromWide(config->lpServiceStartName);
    } else {
      RecordError(GetLastError());
    }
    if (QueryGrowing(&description_buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
          return api_->QueryConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION, data, size, needed);
        })) {
      FSvcConfig.Description =
          FromWide(description_buffer.as<SERVICE_DESCRIPTIONW>()->lpDescription);
    } else {
      RecordError(GetLastError());
    }
    if (FOnReadServiceConfig) FOnReadServiceConfig(*this, FSvcConfig);
  }
}

}  // namespace vt
