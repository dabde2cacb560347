// Copying ASCII text between 8-bit and UTF-16 forms. Most text the programs
// move (names, hosts, versions, states) is ASCII, so the converters first try
// these copies, sixteen characters at a time where the processor allows, and
// fall back to full UTF-8 handling at the first other character.
//
// Thread safety: pure functions.
#ifndef VT_PLATFORM_ASCII_H_
#define VT_PLATFORM_ASCII_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt {

// How many of the first n bytes of src are ASCII.
inline size_t AsciiPrefixLength(const char* src, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  while (i < n && static_cast<unsigned char>(src[i]) < 0x80) ++i;
  return i;
}

// Widens src[0, n) into dst while the bytes are ASCII; returns how many were
// copied (n when all of them were).
inline size_t WidenAscii(const char* src, size_t n, char16_t* dst) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(bytes) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(bytes, zero));
  }
  if (i + 8 <= n) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(bytes) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
      i += 8;
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) break;
    dst[i] = c;
  }
  return i;
}

// Narrows src[0, n) into dst while the units are below 0x80; returns how many
// were copied.
inline size_t NarrowAscii(const char16_t* src, size_t n, uint8_t* dst) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    const __m128i any_high = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any_high, _mm_setzero_si128())) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
  }
  if (i + 8 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, high), _mm_setzero_si128())) == 0xFFFF) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, a));
      i += 8;
    }
  }
#endif
  for (; i < n; ++i) {
    const char16_t c = src[i];
    if (c >= 0x80) break;
    dst[i] = static_cast<uint8_t>(c);
  }
  return i;
}

}  // namespace vt

#endif  // VT_PLATFORM_ASCII_H_
