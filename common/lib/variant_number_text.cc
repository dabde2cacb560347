// Numbers as text: the general float format of the JSON writer and of
// variant text (at most `digits` significant digits, no trailing zeros).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/lib/variant.h"

namespace vt {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Values that are short decimals (what people and most programs write:
// 0.73, 95.5, 21.375) in fixed notation without the general conversion.
// The candidate is accepted only when it converts back to exactly `v`: the
// exact binary value then lies within half a unit of its last place of the
// candidate, far inside half a unit of the last printed digit, so correct
// rounding of `v` prints the same digits. Anything else returns false and
// takes the general path.
bool FormatShortDecimal(char*& o, double v, int digits) {
  if (digits < 1 || digits > 15) return false;  // the argument above needs the spare bits
  const double ax = std::fabs(v);
  if (!(ax >= 1e-4 && ax < 1e15)) return false;
  int x = 0;  // decimal exponent: 10^x <= ax < 10^(x+1)
  if (ax >= 1) {
    while (x < 15 && ax >= kPow10[x + 1]) ++x;
  } else {
    x = -1;
    while (x > -4 && ax < 1 / kPow10[-x]) --x;
  }
  if (x >= digits) return false;  // exponent notation
  const int k = digits - 1 - x;   // decimals printed before trimming, 0..18
  // Any nearby candidate will do: the test below decides.
  const double scaled = ax * kPow10[k];
  if (!(scaled < kPow10[digits])) return false;
  auto m = static_cast<uint64_t>(scaled + 0.5);
  const auto r = static_cast<double>(m);
  if (r < kPow10[digits - 1] || r >= kPow10[digits]) return false;
  if (r / kPow10[k] != ax) return false;
  int frac = k;
  for (const auto& [step, div] :
       {std::pair{8, uint64_t{100000000}}, {4, uint64_t{10000}}, {2, uint64_t{100}}}) {
    while (frac >= step && m % div == 0) {
      m /= div;
      frac -= step;
    }
  }
  while (frac > 0 && m % 10 == 0) {
    m /= 10;
    --frac;
  }
  char buf[24];
  const int len = static_cast<int>(std::to_chars(buf, buf + sizeof buf, m).ptr - buf);
  if (v < 0) *o++ = '-';
  if (len <= frac) {
    *o++ = '0';
    *o++ = '.';
    for (int i = len; i < frac; ++i) *o++ = '0';
    std::memcpy(o, buf, static_cast<size_t>(len));
    o += len;
  } else {
    std::memcpy(o, buf, static_cast<size_t>(len - frac));
    o += len - frac;
    if (frac > 0) {
      *o++ = '.';
      std::memcpy(o, buf + len - frac, static_cast<size_t>(frac));
      o += frac;
    }
  }
  return true;
}

}  // namespace

size_t FormatFloatGeneralTo(char* out, double v, int digits) {
  char* o = out;
  if (FormatShortDecimal(o, v, digits)) return static_cast<size_t>(o - out);
  auto put = [&](std::string_view t) {
    std::memcpy(o, t.data(), t.size());
    o += t.size();
  };
  if (std::isnan(v)) {
    put("NAN");
    return 3;
  }
  if (std::isinf(v)) {
    put(v < 0 ? "-INF" : "INF");
    return static_cast<size_t>(o - out);
  }
  if (v == 0) {
    *o++ = '0';
    return 1;
  }
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // p: d[.ddd]e(+|-)XX
  char mant[24];
  int mant_len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') mant[mant_len++] = *p;
    ++p;
  }
  int exp = 0;
  ++p;  // 'e'
  const bool exp_neg = *p == '-';
  ++p;  // sign
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_neg) exp = -exp;
  while (mant_len > 1 && mant[mant_len - 1] == '0') --mant_len;
  if (exp < -4 || exp >= digits) {
    *o++ = mant[0];
    if (mant_len > 1) {
      *o++ = '.';
      std::memcpy(o, mant + 1, static_cast<size_t>(mant_len - 1));
      o += mant_len - 1;
    }
    *o++ = 'E';
    o = std::to_chars(o, o + 8, exp).ptr;
  } else if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
    std::memcpy(o, mant, static_cast<size_t>(mant_len));
    o += mant_len;
  } else {
    const int int_digits = exp + 1;
    if (mant_len <= int_digits) {
      std::memcpy(o, mant, static_cast<size_t>(mant_len));
      o += mant_len;
      for (int i = mant_len; i < int_digits; ++i) *o++ = '0';
    } else {
      std::memcpy(o, mant, static_cast<size_t>(int_digits));
      o += int_digits;
      *o++ = '.';
      std::memcpy(o, mant + int_digits, static_cast<size_t>(mant_len - int_digits));
      o += mant_len - int_digits;
    }
  }
  return static_cast<size_t>(o - out);
}

std::string FormatFloatGeneral(double v, int digits) {
  char buf[48];
  return std::string(buf, FormatFloatGeneralTo(buf, v, digits));
}

}  // namespace vt
