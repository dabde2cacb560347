/*
 * Writes a 1/10000-scaled amount with the environment's monetary locale through strfmon_l, and
 * falls back to plain decimal text when the locale cannot be made or formatting yields nothing.
 */
#include <locale.h>
#include <monetary.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/money_format.h"

namespace vt {
namespace {

std::string PlainAmount(int64_t scaled) {
  const bool neg = scaled < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude too.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%04u", neg ? "-" : "",
                static_cast<unsigned long long>(mag / 10000), static_cast<unsigned>(mag % 10000));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string FormatMoney(int64_t scaled) {
  // The user's locale from the environment, made once.
  static const locale_t loc =
      newlocale(LC_MONETARY_MASK | LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return PlainAmount(scaled);
  char buf[128];
  // "%n" is the locale's national currency form; n counts the bytes written without the
  // terminator.
  const ssize_t n = strfmon_l(buf, sizeof buf, loc, "%n", static_cast<double>(scaled) / 10000.0);
  if (n <= 0) return PlainAmount(scaled);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vt
