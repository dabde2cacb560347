// The system's last-error value and its message text.
#ifndef VT_PLATFORM_SYSTEM_ERROR_H_
#define VT_PLATFORM_SYSTEM_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/error.h"

namespace vt {

// GetLastError on Windows; errno elsewhere.
uint32_t LastSystemError();
void SetLastSystemError(uint32_t code);
// The system's own text for the code (FormatMessageW on Windows, strerror
// elsewhere), without a trailing line break.
std::string SystemErrorMessage(uint32_t code);

class SystemError : public RuntimeError {
 public:
  SystemError(uint32_t code, const std::string& what) : RuntimeError(what), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

}  // namespace vt

#endif  // VT_PLATFORM_SYSTEM_ERROR_H_
