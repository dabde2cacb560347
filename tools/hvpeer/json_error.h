// Explains why a settings text is not acceptable JSON, for the one error
// line hvpeer prints: the first syntax or encoding error with its offset, a
// NUL byte, else the nesting limit. It builds nothing from the text.
//
// Thread-safety: a pure function. Throws nothing but std::bad_alloc.
#ifndef VT_TOOLS_HVPEER_JSON_ERROR_H_
#define VT_TOOLS_HVPEER_JSON_ERROR_H_

#include <string>

namespace vt::hvpeer {

std::string WhyNotJson(const std::string& text);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_JSON_ERROR_H_
