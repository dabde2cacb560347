/*
 * Implements the framework on Windows on top of the service control manager. RunService starts the
 * control dispatcher on a thread of its own while the main thread pumps queued calls, and the
 * dispatcher calls ServiceMain. ServiceMain reaches the shared ServiceRun through the global
 * g_run, which RunService sets before the dispatcher starts and clears after joining it.
 * ControlHandler stores each stop, shutdown, pause or continue request and sets an event;
 * ServiceMain waits on it, runs the definition's handlers under an exception guard and reports
 * every state change. Install and Uninstall also create or delete the service's event-log source
 * key.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/scoped_handle.h"
#include "platform/service_app.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {
namespace {

// Registry path under the local machine where the event viewer finds the message file for a source
// named after the service.
std::string EventLogKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

void Say(bool silent, const std::string& text) {
  if (!silent) {
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
  }
}

// State shared by the dispatcher's callbacks; there is one service per process.
struct ServiceRun {
  ServiceApplication* app = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  // Auto-reset and initially unsignalled: each SetEvent releases one wait and the event then
  // resets itself.
  ScopedKernelHandle control_event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  // Holds only the latest request; two controls arriving before the service thread wakes leave
  // just the second one.
  std::atomic<DWORD> pending_control{0};
  DWORD checkpoint = 0;

  void Report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwWin32ExitCode = exit_code;
    status.dwWaitHint = wait_hint;
    // Controls are accepted only while running or paused; during start- or stop-pending the
    // manager may send none.
    status.dwControlsAccepted = 0;
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
      if (app->definition().allow_pause) status.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    // Running and stopped report checkpoint 0 and every other state increments it, so
    // start-pending reports 1 and a later stop-pending 2.
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkpoint;
    SetServiceStatus(status_handle, &status);
  }
};

ServiceRun* g_run = nullptr;

// The control handler only records the request and wakes the service thread.
DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    // Nothing to do: returning NO_ERROR leaves the manager with the last status reported.
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      // Stored before SetEvent so the woken service thread finds it when it exchanges the value.
      g_run->pending_control.store(control);
      SetEvent(g_run->control_event.get());
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Unlike the POSIX guard it sets no exit code; each caller chooses the status to report after a
// failure.
template <typename F>
bool Guarded(ServiceApplication* app, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    app->LogEvent(e.what(), EventLogType::kError);
  } catch (...) {
    app->LogEvent("Unknown exception in service handler", EventLogType::kError);
  }
  return false;
}

// Runs on the dispatcher's thread: this is the service thread.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // RunService sets g_run before starting the dispatcher, so it is not null here.
  ServiceRun& run = *g_run;
  ServiceApplication* app = run.app;
  const ServiceDefinition& def = app->definition();
  run.status_handle =
      RegisterServiceCtrlHandlerExW(Utf8ToWide(def.name).c_str(), ControlHandler, nullptr);
  // Without a status handle nothing can be reported, so ServiceMain just returns and the
  // dispatcher ends.
  if (!run.status_handle) return;
  // Start-pending with a 3000 ms wait hint while on_start runs.
  run.Report(SERVICE_START_PENDING, NO_ERROR, 3000);

  bool started = true;
  if (!Guarded(app,
               [&] {
                 if (def.on_start) def.on_start(started);
               }) ||
      !started) {
    // An exception leaves started true and reports ERROR_EXCEPTION_IN_SERVICE; a handler that sets
    // started false gives ERROR_SERVICE_SPECIFIC_ERROR.
    run.Report(SERVICE_STOPPED,
               started ? ERROR_EXCEPTION_IN_SERVICE : ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  run.Report(SERVICE_RUNNING);

  for (;;) {
    WaitForSingleObject(run.control_event.get(), INFINITE);
    // exchange(0) consumes the request; a wakeup that finds 0 matches no branch and waits again.
    const DWORD control = run.pending_control.exchange(0);
    if (control == SERVICE_CONTROL_STOP) {
      run.Report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
      bool stopped = true;
      if (!Guarded(app, [&] {
            if (def.on_stop) def.on_stop(stopped);
          })) {
        run.Report(SERVICE_STOPPED, ERROR_EXCEPTION_IN_SERVICE);
        return;
      }
      if (stopped) {
        run.Report(SERVICE_STOPPED);
        return;
      }
      // on_stop set stopped false: the stop is declined and the service reports running again.
      run.Report(SERVICE_RUNNING);
    } else if (control == SERVICE_CONTROL_SHUTDOWN) {
      // Whether on_shutdown threw does not matter; the service reports stopped either way.
      Guarded(app, [&] {
        if (def.on_shutdown) def.on_shutdown();
      });
      run.Report(SERVICE_STOPPED);
      return;
    } else if (control == SERVICE_CONTROL_PAUSE && def.allow_pause) {
      run.Report(SERVICE_PAUSED);
    } else if (control == SERVICE_CONTROL_CONTINUE && def.allow_pause) {
      run.Report(SERVICE_RUNNING);
    }
  }
}

}  // namespace

int ServiceApplication::RunService() {
  if (def_.on_create) def_.on_create();
  // run lives in this frame; the dispatcher thread is joined before it goes out of scope.
  ServiceRun run;
  run.app = this;
  g_run = &run;
  // As in the usual service application, the dispatcher gets a thread of its
  // own so that the main thread stays free to service calls handed to it.
  std::atomic<bool> done{false};
  DWORD dispatch_error = 0;
  std::thread dispatcher([&] {
    std::wstring name = Utf8ToWide(def_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    // The call blocks until the service has stopped, so done marks the end of the whole service
    // run.
    if (!StartServiceCtrlDispatcherW(table)) dispatch_error = GetLastError();
    done.store(true);
  });
  while (!done.load()) {
    if (def_.pump_main_thread)
      def_.pump_main_thread(50);
    else
      Sleep(50);
  }
  dispatcher.join();
  g_run = nullptr;
  // The dispatcher fails this way when the process was not started by the service manager, as from
  // a console.
  if (dispatch_error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr,
                 "%s runs as a Windows service; use /INSTALL or /UNINSTALL from a console.\n",
                 def_.name.c_str());
    return 1;
  }
  return dispatch_error ? 1 : 0;
}

int ServiceApplication::Install(bool silent) {
  ScopedServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    Say(silent, "Service failed to install with error: " + SystemErrorMessage(GetLastError()));
    return 1;
  }
  // Quoted so a path containing spaces is not split by the manager.
  const std::wstring path = L"\"" + Utf8ToWide(ExecutablePath()) + L"\"";
  ScopedServiceHandle svc(CreateServiceW(
      scm.get(), Utf8ToWide(def_.name).c_str(), Utf8ToWide(def_.display_name).c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    Say(silent, "Service failed to install with error: " + SystemErrorMessage(GetLastError()));
    return 1;
  }
  // The event source lets the event viewer attribute entries to the service.
  if (auto key = RegistryKey::Create(RegistryHive::kLocalMachine, EventLogKey(def_.name))) {
    try {
      key->WriteString("EventMessageFile", ExecutablePath());
      key->WriteDword("TypesSupported", 7);
    } catch (const RegistryError&) {
    }
  }
  Say(silent, "Service installed successfully");
  return 0;
}

int ServiceApplication::Uninstall(bool silent) {
  ScopedServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // With no manager handle, svc stays null and the same failure message is printed.
  ScopedServiceHandle svc(scm ? OpenServiceW(scm.get(), Utf8ToWide(def_.name).c_str(), DELETE)
                              : nullptr);
  if (!svc || !DeleteService(svc.get())) {
    Say(silent, "Service failed to uninstall with error: " + SystemErrorMessage(GetLastError()));
    return 1;
  }
  // The event-source key goes after the service; its result is not checked.
  RegistryKey::DeleteKey(RegistryHive::kLocalMachine, EventLogKey(def_.name));
  Say(silent, "Service uninstalled successfully");
  return 0;
}

void ServiceApplication::LogEvent(std::string_view message, EventLogType type, uint16_t category,
                                  uint32_t event_id) {
  // A source is registered and deregistered on each call, so no handle is shared between the
  // threads that log.
  HANDLE source = RegisterEventSourceW(nullptr, Utf8ToWide(def_.name).c_str());
  if (!source) return;
  const std::wstring text = Utf8ToWide(message);
  LPCWSTR strings[] = {text.c_str()};
  // The enum's values 1, 2 and 4 are the Windows event types error, warning and information, so
  // the cast passes them through.
  ReportEventW(source, static_cast<WORD>(type), category, event_id, nullptr, 1, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

}  // namespace vt
