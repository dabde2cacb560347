/*
 * Implements the comparisons behind TStrIndex: ordinal, and a byte-by-byte comparison that folds
 * only ASCII lowercase letters to uppercase, so bytes outside a to z compare unchanged.
 */
#include "common/lib/object_index.h"

namespace vt {
namespace {

IndexCompare FromInt(int c) { return c < 0 ? kLess : (c > 0 ? kGreater : kEqual); }

unsigned char FoldAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

}  // namespace

IndexCompare CompareStrOrdinal(std::string_view a, std::string_view b) {
  return FromInt(a.compare(b));
}

IndexCompare CompareStrAsciiNoCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? kLess : kGreater;
  }
  // Reached only when the shorter text is a prefix of the longer, which then sorts first: "ab"
  // against "ABC" gives kLess.
  return FromInt(a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0));
}

}  // namespace vt
