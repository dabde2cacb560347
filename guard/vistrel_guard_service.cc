/*
 * Keeps the server process running for as long as the service runs. ServiceStart clears the
 * tracked identifier, runs CheckServer once and only then creates the watchdog that repeats it
 * every kWatchdogIntervalMs. CheckServer relaunches the server from the guard's folder when
 * neither the tracked process nor any process whose path contains the server's name is running.
 * Each launch records the identifier and the image path, and StopServer uses the pair to tell the
 * launched server from a later process given the same identifier.
 */
#include "guard/vistrel_guard_service.h"

#include "common/lib/app_exception.h"
#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "guard/process_utils.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/service_app.h"
#include "platform/text.h"

namespace vt {
namespace {

// The command line must fit the 260 characters (plus terminator) that the
// system's process creation was given; a longer path is refused up front.
constexpr size_t kMaxCommandLine = 260;
// Given as the launch error when the quoted command line is too long.
constexpr uint32_t kErrorFilenameExcedRange = 206;
// Reported when the tracked identifier now names some other program.
constexpr uint32_t kErrorInvalidParameter = 87;

// Warnings become warning events and the error levels become error events; every other level,
// tmsMessage included, becomes information.
EventLogType EventTypeOf(TMessageLevel level) {
  switch (level) {
    case tmsWarning:
      return EventLogType::kWarning;
    case tmsFatalError:
    case tmsException:
    case tmsError:
      return EventLogType::kError;
    default:
      return EventLogType::kInformation;
  }
}

}  // namespace

TVistrelGuardService::TVistrelGuardService(std::string own_exe_path)
    : own_exe_path_(std::move(own_exe_path)) {}

TVistrelGuardService::~TVistrelGuardService() = default;

ServiceDefinition TVistrelGuardService::Definition() {
  ServiceDefinition def;
  def.name = kServiceName;
  def.display_name = kDisplayName;
  def.allow_pause = false;
  def.on_create = [this] { ServiceCreate(); };
  def.on_start = [this](bool& started) { ServiceStart(started); };
  def.on_stop = [this](bool& stopped) { ServiceStop(stopped); };
  def.on_shutdown = [this] { ServiceShutdown(); };
  def.pump_main_thread = [](uint32_t wait_ms) { CheckSynchronize(wait_ms); };
  return def;
}

void TVistrelGuardService::GuardLog(std::string_view msg, TMessageLevel level) {
  // The event log is written only when a service application exists; the message list always gets
  // the text.
  if (ServiceApplication* app = ServiceApplication::Instance())
    app->LogEvent(msg, EventTypeOf(level), 0, 0);
  ApplicationMessage(level, kLogSource, msg);
}

bool TVistrelGuardService::IsProcessPathRunning(std::string_view text) {
  ProcessList list;
  GetProcessList(list);
  for (const ProcessEntry& entry : list)
    if (entry.path.find(text) != std::string::npos) return true;
  return false;
}

bool TVistrelGuardService::TrackedServerAlive() {
  const uint32_t pid = server_process_id_.load();
  if (pid == 0 || !IsProcessAlive(pid)) return false;
  // An unreadable image path gives no evidence of reuse; trust the identifier then.
  const std::string image = GetProcessImagePath(pid);
  // launched_image_path_ stays empty when the path could not be read right after the launch.
  return image.empty() || launched_image_path_.empty() || image == launched_image_path_;
}

bool TVistrelGuardService::IsServerRunning() {
  try {
    if (TrackedServerAlive()) return true;
    return IsProcessPathRunning(kServerExeName);
  } catch (const std::exception& e) {
    // An exception counts as not running, so CheckServer then attempts a start.
    GuardLog("Vistrel Server Exception: " + ExceptionStackTrace(e), tmsMessage);
    HandleAppException(e);
    return false;
  }
}

bool TVistrelGuardService::LaunchServerProcess(std::string_view exe_name, uint32_t& process_id,
                                               uint32_t& error_code,
                                               const std::string& own_exe_path) {
  const std::string folder = ExtractFilePath(own_exe_path);
  const std::string exe_path = folder + std::string(exe_name);
  const std::string command_line = "\"" + exe_path + "\"";
  // Counted in UTF-16 units with the quotes: a path of 258 units gives 260 and passes, while one
  // of 259 gives 261 and is refused.
  if (Utf8ToUtf16(command_line).size() > kMaxCommandLine) {
    error_code = kErrorFilenameExcedRange;
    return false;
  }
  if (before_launch_) before_launch_();
  uint32_t pid = 0;
  const bool ok = LaunchProcess(command_line, exe_path, folder, pid, error_code);
  if (ok) {
    process_id = pid;
    // Read at once so later checks can compare against it; it is replaced only by a successful
    // launch.
    launched_image_path_ = GetProcessImagePath(pid);
  }
  return ok;
}

void TVistrelGuardService::StartServer() {
  try {
    uint32_t pid = 0;
    uint32_t error = 0;
    if (LaunchServerProcess(kServerExeName, pid, error, own_exe_path_)) {
      server_process_id_.store(pid);
      GuardLog("Vistrel Server Started. (PID " + std::to_string(pid) + ")", tmsMessage);
    } else {
      // Zero makes TrackedServerAlive false, so later checks rely on the path search alone.
      server_process_id_.store(0);
      GuardLog("Vistrel Server Error during start. Error: " + std::to_string(error), tmsMessage);
    }
  } catch (const std::exception& e) {
    GuardLog("Vistrel Server Exception: " + ExceptionStackTrace(e), tmsMessage);
    HandleAppException(e);
  }
}

void TVistrelGuardService::CheckServer() {
  if (!IsServerRunning()) StartServer();
}

void TVistrelGuardService::StopServer() {
  try {
    const uint32_t pid = server_process_id_.load();
    if (IsServerRunning() && pid != 0) {
      uint32_t error = 0;
      bool stopped;
      // The path search can make IsServerRunning true while the tracked identifier is dead; this
      // test is then false, and the terminate below reports the missing process as an error.
      if (IsProcessAlive(pid) && !TrackedServerAlive()) {
        // The identifier was handed to another program after our server ended:
        // never terminate that one.
        stopped = false;
        error = kErrorInvalidParameter;
      } else {
        stopped = TerminateProcessById(pid, 1, error);
      }
      if (stopped)
        GuardLog("Vistrel Server Stopped.", tmsMessage);
      else
        GuardLog("Vistrel Server Error during stopping. Error: " + std::to_string(error),
                 tmsMessage);
    }
    // Cleared whatever the outcome.
    server_process_id_.store(0);
  } catch (const std::exception& e) {
    GuardLog("Vistrel Server Exception: " + ExceptionStackTrace(e), tmsMessage);
    HandleAppException(e);
  }
}

void TVistrelGuardService::ServiceCreate() { server_process_id_.store(0); }

void TVistrelGuardService::ServiceStart(bool& started) {
  // Reset before the first check so an identifier left from an earlier start is never trusted.
  server_process_id_.store(0);
  GuardLog("Vistrel Server Starting...", tmsMessage);
  CheckServer();
  StartWatchdog();
  started = true;
}

void TVistrelGuardService::StartWatchdog() {
  RefPtr<ITxTimer> timer = AppTimer();
  if (!timer) return;  // no application timer (a test without the runtime): no watchdog
  RefPtr<ITxTimerEvent> watchdog = timer->AddEvent(
      kWatchdogIntervalMs, TimerMethod(this, &TVistrelGuardService::CheckServer), false);
  watchdog->Activate();
  watchdog_timer_event_ = watchdog;
}

void TVistrelGuardService::StopWatchdog() {
  // The copy keeps the event referenced through Delete while the member is cleared.
  if (RefPtr<ITxTimerEvent> watchdog = watchdog_timer_event_) {
    watchdog->Delete();
    watchdog_timer_event_ = nullptr;
  }
}

void TVistrelGuardService::ServiceStop(bool& stopped) {
  StopWatchdog();
  GuardLog("Vistrel Server Stopping...", tmsMessage);
  StopServer();
  stopped = true;
}

void TVistrelGuardService::ServiceShutdown() { GuardLog("Shut down.", tmsMessage); }

}  // namespace vt
