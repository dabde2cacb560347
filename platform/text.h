// Text conversions. Strings inside the programs are UTF-8 in std::string;
// UTF-16 appears where a format or an API demands it, and the system's ANSI
// code page only at the library's export boundary.
#ifndef VT_PLATFORM_TEXT_H_
#define VT_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace vt {

// Malformed input never fails: invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates, code
// points above U+10FFFF, stray or missing continuation bytes.
bool IsValidUtf8(std::string_view s) noexcept;

// The platform's wide character strings (UTF-16 on Windows, UTF-32 elsewhere).
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The system's ANSI code page on Windows; UTF-8 (unchanged) elsewhere.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// ASCII-only case folding, for switches and keywords.
std::string AsciiLower(std::string_view s);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace vt

#endif  // VT_PLATFORM_TEXT_H_
