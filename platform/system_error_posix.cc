#include <cerrno>
#include <cstring>

#include "platform/system_error.h"

namespace vt {

uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }
void SetLastSystemError(uint32_t code) { errno = static_cast<int>(code); }

std::string SystemErrorMessage(uint32_t code) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text ? text : "";
}

}  // namespace vt
