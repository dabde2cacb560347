/*
 * Reads, sets and removes environment variables through the C library, and reports the process id.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"

namespace vt {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = getenv(name.c_str());
  if (!v) return std::nullopt;
  // The value is copied at once, since a later setenv or unsetenv may invalidate the pointer
  // getenv returned.
  return std::string(v);
}

void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty())
    unsetenv(name.c_str());
  else
    setenv(name.c_str(), value.c_str(), 1);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace vt
