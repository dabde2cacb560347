/*
 * Builds invariant decimal text from the scaled amount and hands it to GetCurrencyFormatW for the
 * user's locale, returning that text unformatted when the call fails.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/money_format.h"
#include "platform/text.h"

namespace vt {

std::string FormatMoney(int64_t scaled) {
  // The locale functions take the amount as invariant number text.
  const bool neg = scaled < 0;
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  wchar_t number[48];
  std::swprintf(number, 48, L"%ls%llu.%04u", neg ? L"-" : L"",
                static_cast<unsigned long long>(mag / 10000), static_cast<unsigned>(mag % 10000));
  wchar_t out[128];
  const int n = GetCurrencyFormatW(LOCALE_USER_DEFAULT, 0, number, nullptr, out, 128);
  // n counts the terminator, so 0 or 1 means nothing usable was written.
  if (n <= 1) return WideToUtf8(number);
  return WideToUtf8(std::wstring_view(out, static_cast<size_t>(n - 1)));
}

}  // namespace vt
