// The guard service: keeps the analytics server process (VTServer.exe from the
// guard's own folder) running while the service runs, and terminates the
// server it launched when the service stops.
//
// Thread-safety: the handlers run on the service thread; CheckServer also runs
// on the application timer's thread once the watchdog ticks. The two never
// overlap: the first check happens before the watchdog exists, and the
// watchdog is deleted (waiting for a running tick) before the server is
// stopped.
#ifndef VT_GUARD_VISTREL_GUARD_SERVICE_H_
#define VT_GUARD_VISTREL_GUARD_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/lib/tx_timer.h"
#include "diagnostics/messages.h"

namespace vt {

class ServiceApplication;
struct ServiceDefinition;

class TVistrelGuardService {
 public:
  static constexpr const char* kServiceName = "VistrelGuardService";
  static constexpr const char* kDisplayName = "Morvex Vistrel Server";
  static constexpr const char* kServerExeName = "VTServer.exe";
  static constexpr const char* kLogSource = "VT Guard Service";
  static constexpr int32_t kWatchdogIntervalMs = 15000;

  // own_exe_path: the guard's executable; the server is looked for beside it.
  explicit TVistrelGuardService(std::string own_exe_path);
  ~TVistrelGuardService();
  TVistrelGuardService(const TVistrelGuardService&) = delete;
  TVistrelGuardService& operator=(const TVistrelGuardService&) = delete;

  // The framework's handlers.
  void ServiceCreate();
  void ServiceStart(bool& started);
  void ServiceStop(bool& stopped);
  void ServiceShutdown();

  // The service definition that binds the handlers above.
  ServiceDefinition Definition();

  // Also the watchdog's tick.
  void CheckServer();

  uint32_t ServerProcessId() const { return server_process_id_.load(); }

 private:
  friend struct GuardServiceTestPeer;

  void GuardLog(std::string_view msg, TMessageLevel level);
  bool IsProcessPathRunning(std::string_view text);
  bool IsServerRunning();
  bool LaunchServerProcess(std::string_view exe_name, uint32_t& process_id, uint32_t& error_code,
                           const std::string& own_exe_path);
  void StartServer();
  void StopServer();
  // True while the tracked identifier still names the process we launched
  // (not a later process that was given the same identifier).
  bool TrackedServerAlive();
  void StartWatchdog();
  // Deletes the watchdog, waiting for a tick in progress; may raise the
  // timer's deactivation time-out, which then leaves the stop unfinished.
  void StopWatchdog();

  std::atomic<uint32_t> server_process_id_{0};
  // Holding the reference keeps the event in use; empty while not running.
  RefPtr<ITxTimerEvent> watchdog_timer_event_;
  // Tests stretch a launch with this to stop the service in the middle of a tick.
  std::function<void()> before_launch_;
  const std::string own_exe_path_;
  std::string launched_image_path_;
};

}  // namespace vt

#endif  // VT_GUARD_VISTREL_GUARD_SERVICE_H_
