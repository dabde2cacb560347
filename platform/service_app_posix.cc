/*
 * Runs the service framework on POSIX as a foreground process. SIGTERM and SIGINT only set an
 * atomic flag. The main thread polls that flag between calls to pump_main_thread and turns it into
 * a condition-variable wakeup for a separate thread, which runs on_start and then on_stop. Install
 * and Uninstall only print that they are unsupported, and LogEvent writes to syslog.
 */
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/service_app.h"

namespace vt {
namespace {

std::atomic<bool> g_stop_requested{false};

// The handler only stores to the atomic; the mutex and condition variable are touched by the main
// thread, never from signal context.
void OnStopSignal(int) { g_stop_requested.store(true); }

}  // namespace

int ServiceApplication::RunService() {
  if (def_.on_create) def_.on_create();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // The handlers run on a service thread, as they do under the service manager;
  // the main thread keeps servicing its call queue meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> finished{false};
  int exit_code = 0;
  std::thread service([&] {
    // Runs one handler, turns any exception into an error entry and exit code 1, and returns
    // whether the handler finished normally.
    auto guarded = [&](auto&& f) {
      try {
        f();
        return true;
      } catch (const std::exception& e) {
        LogEvent(e.what(), EventLogType::kError);
      } catch (...) {
        LogEvent("Unknown exception in service handler", EventLogType::kError);
      }
      exit_code = 1;
      return false;
    };
    // Defaults to true, so a missing on_start starts the service; a handler that sets it false
    // ends the thread with exit code 1 without waiting for a signal.
    bool started = true;
    if (guarded([&] {
          if (def_.on_start) def_.on_start(started);
        }) &&
        started) {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return stop; });
          stop = false;
        }
        bool stopped = true;
        if (!guarded([&] {
              if (def_.on_stop) def_.on_stop(stopped);
            }) ||
            stopped)
          break;
      }
    } else if (!started) {
      exit_code = 1;
    }
    // Reached on every path out of the thread, failures included, so the polling loop below ends
    // and the join cannot hang on it.
    finished.store(true);
  });

  bool signalled = false;
  while (!finished.load()) {
    if (def_.pump_main_thread)
      def_.pump_main_thread(50);
    else
      usleep(50000);
    // signalled forwards the request once per run; the 50 ms polling is what carries it from the
    // signal flag to the service thread.
    if (!signalled && g_stop_requested.load()) {
      signalled = true;
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      cv.notify_one();
    }
  }
  service.join();
  return exit_code;
}

int ServiceApplication::Install(bool silent) {
  if (!silent) std::fprintf(stderr, "Installing as a service is only supported on Windows.\n");
  return 1;
}

int ServiceApplication::Uninstall(bool silent) {
  if (!silent) std::fprintf(stderr, "Uninstalling a service is only supported on Windows.\n");
  return 1;
}

void ServiceApplication::LogEvent(std::string_view message, EventLogType type, uint16_t, uint32_t) {
  const int priority = type == EventLogType::kError     ? LOG_ERR
                       : type == EventLogType::kWarning ? LOG_WARNING
                                                        : LOG_INFO;
  // In the foreground the entries also go to standard error, where the
  // person who started the program looks.
  openlog(def_.name.c_str(), LOG_PID | LOG_NDELAY | LOG_PERROR, LOG_DAEMON);
  // "%.*s" with the view's size logs text that need not end in a zero byte and keeps any % in the
  // message from being read as a format.
  syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
  closelog();
}

}  // namespace vt
