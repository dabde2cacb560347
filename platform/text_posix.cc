#include "platform/text.h"

namespace vt {

// Linux has no ANSI code page; the library's callers there speak UTF-8.
std::string AnsiToUtf8(std::string_view ansi) { return std::string(ansi); }
std::string Utf8ToAnsi(std::string_view utf8) { return std::string(utf8); }

}  // namespace vt
