#include "common/lib/app_exception.h"

namespace vt {

std::atomic<AppExceptionHook> AppExceptionProc{nullptr};
std::atomic<AppExceptionHook> ApplicationHandleException{nullptr};

void HandleAppException(const std::exception& e) noexcept {
  const AppExceptionHook proc = AppExceptionProc.load();
  if (!proc) return;
  try {
    proc(e);
  } catch (...) {
    // The hook is the last stop; nothing may escape it.
  }
}

// Neither toolchain gives a symbolised trace without a crash reporter.
std::string ExceptionStackTrace(const std::exception&) { return {}; }

}  // namespace vt
