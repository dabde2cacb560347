// The process-wide exception hook. Components hand every exception they catch
// and report to it; it stays empty until the statistics module installs its
// reporter at start-up.
#ifndef VT_COMMON_LIB_APP_EXCEPTION_H_
#define VT_COMMON_LIB_APP_EXCEPTION_H_

#include <atomic>
#include <exception>
#include <string>

namespace vt {

using AppExceptionHook = void (*)(const std::exception& e);

// Thread-safe to read and set.
extern std::atomic<AppExceptionHook> AppExceptionProc;

// The application framework's own exception handler (what a GUI would show
// in a message box). These programs have none; a host may install one. The
// statistics module's reporter hands main-thread exceptions to it.
extern std::atomic<AppExceptionHook> ApplicationHandleException;

// Calls AppExceptionProc when it is set; never throws.
void HandleAppException(const std::exception& e) noexcept;

// The stack-trace text the platform can give for the exception being handled;
// empty when none is available.
std::string ExceptionStackTrace(const std::exception& e);

}  // namespace vt

#endif  // VT_COMMON_LIB_APP_EXCEPTION_H_
