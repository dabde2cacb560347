// Diagnostics of last resort: the debugger output on Windows, stderr elsewhere.
#ifndef VT_PLATFORM_DEBUG_OUTPUT_H_
#define VT_PLATFORM_DEBUG_OUTPUT_H_

#include <functional>
#include <string_view>

namespace vt {

// Thread-safe.
void DebugOutput(std::string_view utf8);

// Tests observe debugger output through this hook; it sees every line in
// addition to the platform's own sink. Pass nullptr to remove it.
void SetDebugOutputObserver(std::function<void(std::string_view)> observer);

}  // namespace vt

#endif  // VT_PLATFORM_DEBUG_OUTPUT_H_
