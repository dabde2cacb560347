/*
 * Implements TRemoteService over a ServiceManagerApi. Connect opens the manager handle,
 * OpenCurrentService lazily opens the named service on it, and each operation then queries or
 * controls through these two handles, copying answers into status_ and the configuration fields.
 * Failures go through RecordError, which stores code and text and bumps errors_recorded_. Start
 * and ControlAndWait compare that counter to decide whether a timeout or cancel reason must still
 * be recorded. Variable-size answers come through RecordBuffer and QueryGrowing, and listeners run
 * on the calling thread.
 */
#include "runner/remote_service.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/scoped_handle.h"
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
// QueryGrowing stops enlarging once the buffer exceeds this many bytes, bounding its retry loop.
constexpr DWORD kGrowLimit = 32767;

ServiceStatus FromSystem(const SERVICE_STATUS& s) {
  ServiceStatus r;
  r.service_type = s.dwServiceType;
  r.current_state = s.dwCurrentState;
  r.controls_accepted = s.dwControlsAccepted;
  r.win32_exit_code = s.dwWin32ExitCode;
  r.service_specific_exit_code = s.dwServiceSpecificExitCode;
  r.check_point = s.dwCheckPoint;
  r.wait_hint = s.dwWaitHint;
  return r;
}

// Handles are kept as void* in ScopedServiceManagerHandle; this turns them back into the type the
// api takes.
SC_HANDLE Sc(void* h) { return static_cast<SC_HANDLE>(h); }

// A null string in a service record, such as a missing description or start name, becomes an empty
// string.
std::string FromWide(const wchar_t* s) { return s ? WideToUtf8(s) : std::string(); }

// Byte buffer with the alignment the service manager's records need.
class RecordBuffer {
 public:
  explicit RecordBuffer(DWORD size) { Resize(size); }
  void Resize(DWORD size) {
    // Rounds to whole 64-bit words plus one, so data() is 8-byte aligned and never empty. E.g.
    // 2048 bytes gives 257 words (2056 bytes) while size() still reports 2048. Resizing zeroes the
    // content.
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

// A query with a growing buffer: starts at `size` and follows the size the
// call asks for while it answers that the buffer is too small and the buffer
// has not yet passed kGrowLimit.
template <typename Query>
bool QueryGrowing(RecordBuffer* buffer, Query query) {
  // E.g. starting at 8192, a call asking for 9000 resizes to 9000 and retries. Growth stops once
  // size exceeds 32767, though a step from 32767 to any larger size is still taken. A request no
  // larger than the buffer also stops, since retrying could not help.
  for (;;) {
    DWORD needed = 0;
    if (query(buffer->data(), buffer->size(), &needed)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || buffer->size() > kGrowLimit ||
        needed <= buffer->size()) {
      // Leaves the query's own error for the caller's RecordError.
      SetLastError(error);
      return false;
    }
    buffer->Resize(needed);
  }
}

// Reads a double-NUL-terminated list: each entry ends at its NUL and the loop ends at the empty
// entry. E.g. A\0B\0\0 yields {"A","B"}; null gives an empty list.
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

// Self-assignment is skipped; a null source behaves like Clear.
void TWinServiceConfig::Assign(const TWinServiceConfig* config) {
  if (config == this) return;
  if (config)
    *this = *config;
  else
    Clear();
}

void ServiceManagerHandleTraits::Close(Handle handle) const { api->Close(Sc(handle)); }

// The handles capture api_ as their closer, which works because api_ is declared, and so
// initialised, before them.
TRemoteService::TRemoteService(ServiceManagerApi* api)
    : api_(api ? api : SystemServiceManager()),
      manager_handle_(nullptr, {api_}),
      service_handle_(nullptr, {api_}) {
  (void)modified_;
}

// Disconnect closes the service handle before the manager handle.
TRemoteService::~TRemoteService() { Disconnect(); }

// Replaces the first %s of pattern with the system text; without a pattern the text stands alone.
// E.g. kServiceStartPattern with ERROR_ACCESS_DENIED gives "Service start: " followed by the
// system's message. Each call counts, even for a repeated code.
void TRemoteService::RecordError(uint32_t code, const char* pattern) {
  error_code_ = static_cast<int32_t>(code);
  const std::string text = SystemErrorMessage(code);
  if (pattern) {
    std::string msg = pattern;
    const size_t at = msg.find("%s");
    if (at != std::string::npos) msg.replace(at, 2, text);
    error_msg_ = std::move(msg);
  } else {
    error_msg_ = text;
  }
  ++errors_recorded_;
}

void TRemoteService::ReportStatus(const std::string& name, const std::string& display_name,
                                  const ServiceStatus& status) {
  if (on_read_service_status_) on_read_service_status_(*this, name, display_name, status);
}

// Disconnect first drops any open service and the Services() list. An empty machine name is passed
// as null; read-only asks only GENERIC_READ.
bool TRemoteService::Connect() {
  Disconnect();
  const std::wstring machine = Utf8ToWide(machine_name_);
  SC_HANDLE h = api_->OpenManager(machine.empty() ? nullptr : machine.c_str(),
                                  read_only_ ? GENERIC_READ : SC_MANAGER_ALL_ACCESS);
  if (!h) {
    RecordError(GetLastError());
    return false;
  }
  manager_handle_.reset(h);
  return true;
}

// Also empties services_, so Services() is empty after a disconnect.
void TRemoteService::Disconnect() {
  if (!manager_handle_) return;
  CloseCurrentService();
  manager_handle_.reset();
  services_.clear();
}

void TRemoteService::CloseCurrentService() { service_handle_.reset(); }

// An open handle is reused as is, which is why SetServiceName closes it. A missing manager or an
// empty name records ERROR_INVALID_HANDLE or ERROR_INVALID_NAME without calling the api.
bool TRemoteService::OpenCurrentService() {
  if (service_handle_) return true;
  if (!manager_handle_) {
    RecordError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (service_name_.empty()) {
    RecordError(ERROR_INVALID_NAME);
    return false;
  }
  SC_HANDLE h = api_->Open(Sc(manager_handle_.get()), Utf8ToWide(service_name_).c_str(),
                           read_only_ ? GENERIC_READ : SERVICE_ALL_ACCESS);
  if (!h) {
    RecordError(GetLastError());
    return false;
  }
  service_handle_.reset(h);
  return true;
}

// With record_failure false, a caller refreshes status_ without overwriting an error it already
// recorded, as Start does after a refused start. On failure status_ keeps its old value.
bool TRemoteService::QueryStatus(bool record_failure, const char* pattern) {
  SERVICE_STATUS s{};
  if (!api_->QueryStatus(Sc(service_handle_.get()), &s)) {
    if (record_failure) RecordError(GetLastError(), pattern);
    return false;
  }
  status_ = FromSystem(s);
  return true;
}

void TRemoteService::WaitForState(uint32_t wanted, const char* pattern) {
  // The limit comes from the status read before the loop and is not updated by later polls. E.g.
  // hint 0 polls every 100 ms for up to 5000 ms.
  const uint32_t limit = status_.wait_hint ? status_.wait_hint : kDefaultWaitHintMs;
  const uint32_t start = TickCount32();
  // Unsigned subtraction of tick counts stays correct across the 32-bit wraparound.
  while (status_.current_state != wanted && !break_flag_ && TickCount32() - start < limit) {
    SleepMs(kPollIntervalMs);
    if (!QueryStatus(true, pattern)) return;
  }
}

// A failed status query is recorded but does not stop the enumeration. services_ is rebuilt from
// whatever EnumerateServices collected, even a partial list.
void TRemoteService::Refresh() {
  if (service_handle_) QueryStatus(true);
  if (!manager_handle_) return;
  std::vector<std::pair<std::string, std::string>> services;
  EnumerateServices(&services);
  services_.clear();
  for (const auto& [name, display] : services) services_.push_back(name + "=" + display);
}

bool TRemoteService::RefreshService() {
  if (!OpenCurrentService()) return false;
  if (!QueryStatus(true)) return false;
  ReportStatus(service_name_, display_name_, status_);
  return true;
}

bool TRemoteService::RefreshServiceConfig() {
  if (!OpenCurrentService()) return false;
  // The record's strings point into buffer, so they are copied before it goes out of scope.
  RecordBuffer buffer(kConfigBufferSize);
  if (!QueryGrowing(&buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
        return api_->QueryConfig(Sc(service_handle_.get()),
                                 reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
      })) {
    RecordError(GetLastError());
    return false;
  }
  const auto* config = buffer.as<QUERY_SERVICE_CONFIGW>();
  program_name_ = FromWide(config->lpBinaryPathName);
  display_name_ = FromWide(config->lpDisplayName);
  start_type_ = config->dwStartType;
  user_name_ = FromWide(config->lpServiceStartName);
  service_type_ = config->dwServiceType;
  dependencies_ = MultiStringToList(config->lpDependencies);
  return true;
}

bool TRemoteService::Control(uint32_t code) {
  // Refused before opening, since a read-only service handle carries only GENERIC_READ.
  if (read_only_) {
    RecordError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!OpenCurrentService()) return false;
  SERVICE_STATUS s{};
  if (!api_->Control(Sc(service_handle_.get()), code, &s)) {
    const DWORD error = GetLastError();
    // For these answers the system still fills in the current status.
    if (error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
        error == ERROR_SERVICE_NOT_ACTIVE)
      status_ = FromSystem(s);
    RecordError(error);
    return false;
  }
  status_ = FromSystem(s);
  return true;
}

bool TRemoteService::Start() {
  // Cleared first so an earlier BreakOperation does not cancel this call.
  break_flag_ = false;
  if (!OpenCurrentService()) {
    // OpenCurrentService already recorded why; recording its code again adds the start prefix to
    // the message.
    RecordError(static_cast<uint32_t>(error_code_), kServiceStartPattern);
    return false;
  }
  if (!QueryStatus(true, kServiceStartPattern)) return false;
  if (status_.current_state == SERVICE_RUNNING) return true;

  const uint32_t initial_state = status_.current_state;
  // Lets the end of the function tell whether any attempt recorded its own failure.
  const uint64_t errors_before = errors_recorded_;
  const std::wstring argument = Utf8ToWide(arguments_);
  // The whole Arguments() string goes as one argument, or none when it is empty.
  const wchar_t* argv[1] = {argument.c_str()};
  int32_t tries = try_number_;
  for (;;) {
    // Each attempt, the first included, waits one poll interval before the start call.
    SleepMs(kPollIntervalMs);
    if (!api_->Start(Sc(service_handle_.get()), arguments_.empty() ? 0 : 1,
                     arguments_.empty() ? nullptr : argv)) {
      // Also the way out when an earlier attempt is still pending: the
      // system then answers that the service already runs.
      RecordError(GetLastError(), kServiceStartPattern);
      QueryStatus(false);
      break;
    }
    if (!QueryStatus(true, kServiceStartPattern)) break;
    WaitForState(SERVICE_RUNNING, kServiceStartPattern);
    // With try_number_ 3 the start call is made at most three times; with 0 or less, once.
    if (break_flag_ || status_.current_state == SERVICE_RUNNING || --tries <= 0) break;
  }

  const bool running = status_.current_state == SERVICE_RUNNING;
  // A break gives ERROR_CANCELLED, and a stopped service with an exit code gives that code (its
  // service-specific code under ERROR_SERVICE_SPECIFIC_ERROR). Otherwise it is a timeout. E.g.
  // ERROR_SERVICE_SPECIFIC_ERROR with specific code 0 falls back to ERROR_SERVICE_REQUEST_TIMEOUT.
  if (!running && errors_recorded_ == errors_before) {
    // Every start call was accepted but the service never came up: say why.
    uint32_t reason = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (break_flag_)
      reason = ERROR_CANCELLED;
    else if (status_.current_state == SERVICE_STOPPED && status_.win32_exit_code != NO_ERROR)
      reason = status_.win32_exit_code == ERROR_SERVICE_SPECIFIC_ERROR
                   ? status_.service_specific_exit_code
                   : status_.win32_exit_code;
    RecordError(reason != NO_ERROR ? reason : ERROR_SERVICE_REQUEST_TIMEOUT, kServiceStartPattern);
  }
  // Listeners hear of a changed state once at the end, not of each poll.
  if (status_.current_state != initial_state) ReportStatus(service_name_, display_name_, status_);
  return running;
}

// Shared by Stop, Pause and Continue. It returns at once when the state is already the wanted one,
// so stopping a stopped service sends nothing.
bool TRemoteService::ControlAndWait(uint32_t code, uint32_t wanted) {
  break_flag_ = false;
  if (!OpenCurrentService()) return false;
  if (!QueryStatus(true)) return false;
  if (status_.current_state == wanted) return true;

  const uint32_t initial_state = status_.current_state;
  const uint64_t errors_before = errors_recorded_;
  int32_t tries = try_number_;
  for (;;) {
    // A refused control still waits: the service may be on its way already
    // (a stop sent while another party's stop is pending is refused).
    Control(code);
    // Control's own failure is recorded, but only this status query decides whether to go on
    // waiting.
    if (!QueryStatus(true)) break;
    WaitForState(wanted);
    if (break_flag_ || status_.current_state == wanted || --tries <= 0) break;
  }

  const bool reached = status_.current_state == wanted;
  // Any failure recorded during the attempts, a refused control included, stands as the reason.
  if (!reached && errors_recorded_ == errors_before)
    RecordError(break_flag_ ? ERROR_CANCELLED : ERROR_SERVICE_REQUEST_TIMEOUT);
  if (status_.current_state != initial_state) ReportStatus(service_name_, display_name_, status_);
  return reached;
}

bool TRemoteService::Stop(bool stop_dependent_services) {
  const bool stopped = ControlAndWait(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
  // Dependants are stopped only after a failed first stop and only with an open service handle.
  // The result is that of the second stop, whatever StopDependentServices returned.
  if (stopped || !stop_dependent_services || !service_handle_) return stopped;
  StopDependentServices();
  return ControlAndWait(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
}

bool TRemoteService::StopDependentServices() {
  RecordBuffer buffer(kDependentsBufferSize);
  DWORD needed = 0, count = 0;
  // Lists only active dependants, growing once to the size asked for on ERROR_MORE_DATA.
  if (!api_->EnumDependents(Sc(service_handle_.get()), SERVICE_ACTIVE,
                            buffer.as<ENUM_SERVICE_STATUSW>(), buffer.size(), &needed, &count)) {
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
      buffer.Resize(needed);
      if (api_->EnumDependents(Sc(service_handle_.get()), SERVICE_ACTIVE,
                               buffer.as<ENUM_SERVICE_STATUSW>(), buffer.size(), &needed, &count))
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

  // A separate writable controller on the same machine and api stops each dependant, so this one's
  // open service and status stay untouched. It also passes on the status listener.
  TRemoteService dependant(api_);
  dependant.SetMachineName(machine_name_);
  dependant.SetReadOnly(false);
  if (on_read_service_status_) dependant.SetOnReadServiceStatus(on_read_service_status_);
  bool ok = dependant.Connect();
  for (size_t i = 0; ok && i < names.size(); ++i) {
    dependant.SetServiceName(names[i]);
    // Stop(false) does not pursue dependants of dependants; the first failure ends the loop.
    ok = dependant.Stop(false);
  }
  // Copies the failing dependant's error here and counts it as RecordError would.
  if (!ok) {
    error_code_ = dependant.error_code_;
    error_msg_ = dependant.error_msg_;
    ++errors_recorded_;
  }
  return ok;
}

bool TRemoteService::Pause() { return ControlAndWait(SERVICE_CONTROL_PAUSE, SERVICE_PAUSED); }

bool TRemoteService::Continue() {
  return ControlAndWait(SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING);
}

bool TRemoteService::Install(bool interactive) {
  if (read_only_) {
    RecordError(ERROR_ACCESS_DENIED, kServiceInstallPattern);
    return false;
  }
  if (!manager_handle_) {
    RecordError(ERROR_INVALID_HANDLE, kServiceInstallPattern);
    return false;
  }
  // The display name defaults to the service name and is stored back.
  if (display_name_.empty()) display_name_ = service_name_;
  std::wstring dependencies;
  // Builds a double-NUL-terminated list, e.g. {"A","B"} becomes A\0B\0\0.
  for (const std::string& d : dependencies_) {
    dependencies += Utf8ToWide(d);
    dependencies.push_back(L'\0');
  }
  dependencies.push_back(L'\0');
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  if (interactive) type |= SERVICE_INTERACTIVE_PROCESS;
  // The handle is kept for later operations, Uninstall among them: it needs
  // the right to delete, which the generic rights do not carry.
  SC_HANDLE h =
      api_->Create(Sc(manager_handle_.get()), Utf8ToWide(service_name_).c_str(),
                   Utf8ToWide(display_name_).c_str(),
                   GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE, type, start_type_,
                   SERVICE_ERROR_IGNORE, Utf8ToWide(program_name_).c_str(), dependencies.c_str());
  if (h) {
    // A newly created handle replaces any service handle already open.
    CloseCurrentService();
    service_handle_.reset(h);
    return true;
  }
  const DWORD error = GetLastError();
  // An existing service counts as success and leaves the service handle as it was.
  if (error == ERROR_SERVICE_EXISTS) return true;
  RecordError(error, kServiceInstallPattern);
  return false;
}

bool TRemoteService::Uninstall() {
  // Read-only mode and an open failure count as success. A service not stopped is stopped first,
  // and a failed stop does not prevent the delete attempt.
  if (read_only_ || !OpenCurrentService()) return true;
  if (QueryStatus(true) && status_.current_state != SERVICE_STOPPED) Stop(false);
  if (api_->Delete(Sc(service_handle_.get()))) return true;
  RecordError(GetLastError());
  // Closed after a failed delete so the next operation reopens the service.
  CloseCurrentService();
  return false;
}

std::string TRemoteService::GetDescription() {
  // An empty description is queried again on each call; an open failure returns the empty cache.
  if (!description_.empty() || !OpenCurrentService()) return description_;
  RecordBuffer buffer(kQueryBufferSize);
  if (!QueryGrowing(&buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
        return api_->QueryConfig2(Sc(service_handle_.get()), SERVICE_CONFIG_DESCRIPTION, data, size,
                                  needed);
      })) {
    RecordError(GetLastError());
    return description_;
  }
  description_ = FromWide(buffer.as<SERVICE_DESCRIPTIONW>()->lpDescription);
  return description_;
}

// The cache changes only when the service accepted the new text.
void TRemoteService::SetDescription(const std::string& value) {
  if (!OpenCurrentService()) return;
  std::wstring text = Utf8ToWide(value);
  SERVICE_DESCRIPTIONW info{text.data()};
  if (!api_->ChangeConfig2(Sc(service_handle_.get()), SERVICE_CONFIG_DESCRIPTION, &info)) {
    RecordError(GetLastError());
    return;
  }
  description_ = value;
}

void TRemoteService::SetMachineName(const std::string& value) {
  // The same name keeps the connection; a new one disconnects and drops the cached description.
  if (value == machine_name_) return;
  Disconnect();
  machine_name_ = value;
  description_.clear();
}

void TRemoteService::SetServiceName(const std::string& value) {
  // The cached description belongs to the old name even when its handle is
  // already closed.
  if (service_handle_ || value != service_name_) description_.clear();
  CloseCurrentService();
  service_name_ = value;
}

void TRemoteService::SetReadOnly(bool value) {
  if (value == read_only_) return;
  read_only_ = value;
  // Reconnecting applies the new access and also closes the open service handle.
  if (Connected()) Connect();
}

// Reads pages through the resume position and keeps statuses in step with services, so statuses[i]
// belongs to (*services)[i]. Listeners get statuses only after the loop, partial or not. True only
// when the last call reported no more data.
bool TRemoteService::EnumerateServices(std::vector<std::pair<std::string, std::string>>* services) {
  if (!manager_handle_) return false;
  services->clear();
  std::vector<ServiceStatus> statuses;
  // Sized in whole records, but their strings share the buffer, so fewer than 120 entries fit.
  RecordBuffer buffer(kEnumEntries * sizeof(ENUM_SERVICE_STATUSW));
  DWORD resume = 0;
  bool complete = false;
  for (;;) {
    DWORD needed = 0, count = 0;
    const DWORD position = resume;
    const BOOL ok = api_->EnumServices(Sc(manager_handle_.get()), services_type_, SERVICE_STATE_ALL,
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
      // A request no larger than the buffer means growing cannot help, so the error ends the loop
      // instead of repeating it.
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

// Each service gets its own handle, closed at the end of its iteration. Both buffers are reused
// and keep the largest size reached. A failed query records its error and leaves those fields
// cleared, but the listener still gets the record.
void TRemoteService::ReadServicesConfig() {
  break_flag_ = false;
  std::vector<std::pair<std::string, std::string>> services;
  if (!EnumerateServices(&services)) return;
  RecordBuffer config_buffer(kQueryBufferSize);
  RecordBuffer description_buffer(kQueryBufferSize);
  for (const auto& entry : services) {
    if (break_flag_) break;
    ScopedServiceManagerHandle service(
        api_->Open(Sc(manager_handle_.get()), Utf8ToWide(entry.first).c_str(),
                   read_only_ ? GENERIC_READ : SERVICE_ALL_ACCESS),
        {api_});
    if (!service) {
      RecordError(GetLastError());
      continue;
    }
    // svc_config_ is reused for every service, so clearing keeps the previous service's fields out
    // when a query fails.
    svc_config_.Clear();
    svc_config_.ServiceName = entry.first;
    SERVICE_STATUS s{};
    if (api_->QueryStatus(Sc(service.get()), &s)) {
      svc_config_.ServiceType = s.dwServiceType;
      svc_config_.CurrentState = s.dwCurrentState;
      svc_config_.WaitHint = s.dwWaitHint;
      svc_config_.ControlsAccepted = s.dwControlsAccepted;
    } else {
      RecordError(GetLastError());
    }
    if (QueryGrowing(&config_buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
          return api_->QueryConfig(Sc(service.get()),
                                   reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
        })) {
      const auto* config = config_buffer.as<QUERY_SERVICE_CONFIGW>();
      svc_config_.FileName = FromWide(config->lpBinaryPathName);
      svc_config_.DisplayName = FromWide(config->lpDisplayName);
      svc_config_.StartType = config->dwStartType;
      svc_config_.UserName = FromWide(config->lpServiceStartName);
    } else {
      RecordError(GetLastError());
    }
    if (QueryGrowing(&description_buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
          return api_->QueryConfig2(Sc(service.get()), SERVICE_CONFIG_DESCRIPTION, data, size,
                                    needed);
        })) {
      svc_config_.Description =
          FromWide(description_buffer.as<SERVICE_DESCRIPTIONW>()->lpDescription);
    } else {
      RecordError(GetLastError());
    }
    if (on_read_service_config_) on_read_service_config_(*this, svc_config_);
  }
}

}  // namespace vt
