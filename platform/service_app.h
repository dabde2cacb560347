// A small service framework. On Windows it is a real service program: the
// switches INSTALL, UNINSTALL and SILENT (after "/" or "-"), the control
// dispatcher, a control handler that only signals the service thread, and an
// event-log writer whose source is the service name. On Linux the same
// program runs in the foreground until SIGTERM or SIGINT, and event-log
// entries go to syslog.
//
// Threads: the main thread runs Run() and keeps calling pump_main_thread (the
// queue of calls handed to the main thread); the handlers run on a separate
// service thread. Thread-safety: LogEvent may be called from any thread.
#ifndef VT_PLATFORM_SERVICE_APP_H_
#define VT_PLATFORM_SERVICE_APP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vt {

enum class EventLogType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  bool allow_pause = false;
  // All run on the service thread. An exception escaping a handler is written
  // to the event log and the service reports itself stopped.
  std::function<void()> on_create;
  std::function<void(bool& started)> on_start;
  std::function<void(bool& stopped)> on_stop;
  std::function<void()> on_shutdown;
  // Services queued main-thread calls, waiting at most wait_ms for one.
  std::function<void(uint32_t wait_ms)> pump_main_thread;
};

class ServiceApplication {
 public:
  explicit ServiceApplication(ServiceDefinition definition);
  ~ServiceApplication();
  ServiceApplication(const ServiceApplication&) = delete;
  ServiceApplication& operator=(const ServiceApplication&) = delete;

  // Handles the switches or runs the service; returns the process exit code.
  int Run();

  // The one instance while it exists, else nullptr.
  static ServiceApplication* Instance();

  // Writes one entry to the system's event log (syslog on Linux).
  void LogEvent(std::string_view message, EventLogType type, uint16_t category = 0,
                uint32_t event_id = 0);

  const ServiceDefinition& definition() const { return def_; }

 private:
  int RunService();  // platform file
  int Install(bool silent);
  int Uninstall(bool silent);

  ServiceDefinition def_;
};

}  // namespace vt

#endif  // VT_PLATFORM_SERVICE_APP_H_
