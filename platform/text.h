// Text conversions. Strings inside the programs are UTF-8 in std::string;
// UTF-16 appears where a format or an API demands it, and the system's ANSI
// code page only at the library's export boundary.
#ifndef VT_PLATFORM_TEXT_H_
#define VT_PLATFORM_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// Malformed input never fails: invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// The pieces of Utf16ToUtf8 for writers that encode straight into their own
// buffers: the UTF-8 length of UTF-16 text (an unpaired surrogate counts as
// U+FFFD), and the encoding itself, which writes exactly that many bytes at
// `out` and returns the end.
size_t Utf8LengthOfUtf16(std::u16string_view utf16) noexcept;
uint8_t* EncodeUtf16AsUtf8(std::u16string_view utf16, uint8_t* out) noexcept;

// Writes the UTF-8 form of code point `cp` (at most U+10FFFF, no surrogate)
// at `out` and returns the end.
inline uint8_t* EncodeCodePointAsUtf8(char32_t cp, uint8_t* out) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
    *out++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
    *out++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Encodes the one code point that starts at utf16[i] (a surrogate pair, or
// one unit; an unpaired surrogate becomes U+FFFD) and moves i past it.
inline uint8_t* EncodeUtf16CodePoint(std::u16string_view utf16, size_t& i, uint8_t* out) noexcept {
  char32_t c = utf16[i++];
  if (c >= 0xD800 && c <= 0xDFFF) {
    if (c <= 0xDBFF && i < utf16.size() && utf16[i] >= 0xDC00 && utf16[i] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i++] - 0xDC00u);
    else
      c = 0xFFFD;
  }
  return EncodeCodePointAsUtf8(c, out);
}

// UTF-16 units of well-formed UTF-8 text, counted without decoding (a size
// estimate: malformed input is not checked).
size_t Utf16LengthOfUtf8(std::string_view utf8) noexcept;

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates, code
// points above U+10FFFF, stray or missing continuation bytes.
bool IsValidUtf8(std::string_view s) noexcept;

// The platform's wide character strings (UTF-16 on Windows, UTF-32 elsewhere).
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The system's ANSI code page on Windows; UTF-8 (unchanged) elsewhere.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

inline bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII-only case folding, for switches and keywords.
std::string AsciiLower(std::string_view s);
inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace vt

#endif  // VT_PLATFORM_TEXT_H_
