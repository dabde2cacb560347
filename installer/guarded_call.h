// GuardedCall: the library's calls end where they started. It runs `fn` and
// answers what it returns; when `fn` raises, the exception goes to the
// process-wide exception hook (HandleAppException) and, when no hook is
// installed, to the debugger output as "CALLER PART: message" ("CALLER PART:
// unknown exception" for what is not a std::exception); then `failure` is the
// answer.
//
// The message is the exception's own, so no argument of the call is in it
// unless something below quoted one (a server repeating the password it was
// sent). `secrets` are the texts of the call that must not show: each is
// replaced by "<hidden>" (HideSecrets, client/request_secrets.h) in the
// message before the hook or the output sees it; the hook then gets an
// Exception with that message instead of the original.
//
// Used by the entry points (caller "Prepwright", part the export's name) and
// by the steps of a probe (caller the probe, part the step, secrets the
// password it was given).
//
// Thread-safety: any thread; the report holds no lock. Raises nothing.
#ifndef VT_INSTALLER_GUARDED_CALL_H_
#define VT_INSTALLER_GUARDED_CALL_H_

#include <exception>
#include <initializer_list>
#include <string_view>

namespace vt {

// The secret texts of one call; they outlive it.
using GuardedSecrets = std::initializer_list<std::string_view>;

// `e` is null for an exception that is not a std::exception.
void ReportGuardedFailure(const char* caller, const char* part, const std::exception* e,
                          GuardedSecrets secrets = {}) noexcept;

template <typename R, typename Fn>
R GuardedCall(const char* caller, const char* part, R failure, Fn&& fn,
              GuardedSecrets secrets = {}) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    ReportGuardedFailure(caller, part, &e, secrets);
  } catch (...) {
    ReportGuardedFailure(caller, part, nullptr, secrets);
  }
  return failure;
}

}  // namespace vt

#endif  // VT_INSTALLER_GUARDED_CALL_H_
