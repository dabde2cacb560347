// GuardedCall: the library's calls end where they started. It runs `fn` and
// answers what it returns; when `fn` raises, the exception goes to the
// process-wide exception hook (HandleAppException) and, when no hook is
// installed, to the debugger output as "CALLER PART: message" ("CALLER PART:
// unknown exception" for what is not a std::exception); then `failure` is the
// answer. The message is the exception's own: no argument of the call is in
// it, so a password given to the call cannot reach the output this way.
//
// Used by the entry points (caller "Prepwright", part the export's name) and
// by the steps of a probe (caller the probe, part the step).
//
// Thread-safety: any thread; the report holds no lock. Raises nothing.
#ifndef VT_INSTALLER_GUARDED_CALL_H_
#define VT_INSTALLER_GUARDED_CALL_H_

#include <exception>

namespace vt {

// `e` is null for an exception that is not a std::exception.
void ReportGuardedFailure(const char* caller, const char* part, const std::exception* e) noexcept;

template <typename R, typename Fn>
R GuardedCall(const char* caller, const char* part, R failure, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    ReportGuardedFailure(caller, part, &e);
  } catch (...) {
    ReportGuardedFailure(caller, part, nullptr);
  }
  return failure;
}

}  // namespace vt

#endif  // VT_INSTALLER_GUARDED_CALL_H_
