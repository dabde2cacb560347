#include "installer/guarded_call.h"

#include <string>
#include <vector>

#include "client/request_secrets.h"
#include "common/lib/app_exception.h"
#include "common/lib/exceptions.h"
#include "platform/debug_output.h"

namespace vt {

void ReportGuardedFailure(const char* caller, const char* part, const std::exception* e,
                          GuardedSecrets secrets) noexcept {
  try {
    std::string what = "unknown exception";
    if (e) {
      what = HideSecrets(e->what(), std::vector<std::string_view>(secrets));
      if (what == e->what())
        HandleAppException(*e);
      else
        HandleAppException(Exception(what));
      if (AppExceptionProc.load()) return;
    }
    DebugOutput(std::string(caller) + " " + part + ": " + what);
  } catch (...) {
    // Out of memory for the text: the failure stays unreported, the call
    // still answers.
  }
}

}  // namespace vt
