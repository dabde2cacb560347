/*
 * Converts each UTF-8 line to UTF-16 for the debugger output.
 */
#include <windows.h>

#include <string_view>

#include "platform/text.h"

namespace vt {

void PlatformDebugOutput(std::string_view utf8) { OutputDebugStringW(Utf8ToWide(utf8).c_str()); }

}  // namespace vt
