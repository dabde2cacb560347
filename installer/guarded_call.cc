#include "installer/guarded_call.h"

#include <string>

#include "common/lib/app_exception.h"
#include "platform/debug_output.h"

namespace vt {

void ReportGuardedFailure(const char* caller, const char* part, const std::exception* e) noexcept {
  try {
    if (e) {
      HandleAppException(*e);
      if (AppExceptionProc.load()) return;
    }
    DebugOutput(std::string(caller) + " " + part + ": " + (e ? e->what() : "unknown exception"));
  } catch (...) {
    // Out of memory for the text: the failure stays unreported, the call
    // still answers.
  }
}

}  // namespace vt
