// Process environment variables (UTF-8).
#ifndef VT_PLATFORM_ENVIRONMENT_H_
#define VT_PLATFORM_ENVIRONMENT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

std::optional<std::string> GetEnv(const std::string& name);
// An empty value removes the variable.
void SetEnv(const std::string& name, const std::string& value);
// Identifier of the calling process.
uint32_t CurrentProcessId();

}  // namespace vt

#endif  // VT_PLATFORM_ENVIRONMENT_H_
