/*
 * Converts text between UTF-8, UTF-16 and wide strings, measures encoded lengths, validates UTF-8
 * and lowercases ASCII. Decoding goes through DecodeUtf8, which turns each malformed sequence into
 * U+FFFD and moves on, so every conversion returns a result for any input. UTF-16 to UTF-8 first
 * sizes the output with Utf8LengthOfUtf16 and then fills it with EncodeUtf16AsUtf8; the other
 * directions append code points one at a time.
 */
#include "platform/text.h"

#include "platform/ascii.h"

#include <cstdint>
#include <cstring>

namespace vt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8; advances i past what was consumed.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A
  // stray continuation byte or F8 and above becomes one replacement.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // For a truncated sequence only the lead byte is consumed, so the bytes after it are decoded on
  // their own.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // The non-continuation byte is not consumed; it starts the next decode.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // kMin, indexed by length, rejects overlong forms. For example, C0 80 decodes to 0, which is
  // below 0x80, so the whole two-byte sequence yields one U+FFFD.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  uint8_t buf[4];
  out.append(reinterpret_cast<const char*>(buf),
             static_cast<size_t>(EncodeCodePointAsUtf8(cp, buf) - buf));
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // For example, U+1F600 becomes 0xF600, giving the high unit 0xD83D and the low unit 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) AppendUtf16(out, DecodeUtf8(utf8, i));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  // The output is sized exactly, so Utf8LengthOfUtf16 must count the same bytes that
  // EncodeUtf16AsUtf8 writes.
  std::string out(Utf8LengthOfUtf16(utf16), '\0');
  EncodeUtf16AsUtf8(utf16, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

size_t Utf8LengthOfUtf16(std::u16string_view s) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

uint8_t* EncodeUtf16AsUtf8(std::u16string_view s, uint8_t* out) noexcept {
  // Most text is ASCII from the start: that part in blocks.
  size_t i = NarrowAscii(s.data(), s.size(), out);
  out += i;
  while (i < s.size()) out = EncodeUtf16CodePoint(s, i, out);
  return out;
}

size_t Utf16LengthOfUtf8(std::string_view s) noexcept {
  size_t i = 0;
  const size_t size = s.size();
  while (i + 8 <= size) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Any set high bit ends the fast path; otherwise all 8 bytes are ASCII and each yields one
    // unit.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  size_t n = i;
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each non-continuation byte starts a code point, which takes one unit. A lead byte of F0 or
    // above needs a surrogate pair, so F0 9F 98 80 counts as 2.
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = DecodeUtf8(utf8, i);
    // A 2-byte wchar_t receives UTF-16 units and surrogate pairs; a wider wchar_t receives the
    // code point directly.
    if constexpr (sizeof(wchar_t) == 2) {
      std::u16string tmp;
      AppendUtf16(tmp, cp);
      for (char16_t c : tmp) out += static_cast<wchar_t>(c);
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  if constexpr (sizeof(wchar_t) == 2) {
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
  } else {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t c : wide) {
      const auto cp = static_cast<char32_t>(c);
      // Values beyond U+10FFFF and lone surrogates become U+FFFD.
      AppendUtf8(out, (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? kReplacement : cp);
    }
    return out;
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Only A to Z change; bytes of 0x80 and above are left alone, so UTF-8 sequences pass through
  // intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsValidUtf8(std::string_view s) noexcept {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, the bulk of most text, a block at a time.
    i += AsciiPrefixLength(s.data() + i, n - i);
    if (i == n) break;
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    // Starting two-byte leads at C2 rejects the overlong C0 and C1 forms, and capping four-byte
    // leads at F4 keeps code points within range.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;  // a continuation byte, C0/C1 or F5 and above
    }
    // A sequence cut off at the end of the text is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes below 0x800 and is rejected as overlong; ED A0 80 decodes to a surrogate
    // and is rejected too.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vt
