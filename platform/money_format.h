// Amounts of money as the machine's locale writes them (currency symbol,
// grouping, decimals and negative form of the user's settings).
#ifndef VT_PLATFORM_MONEY_FORMAT_H_
#define VT_PLATFORM_MONEY_FORMAT_H_

#include <cstdint>
#include <string>

namespace vt {

// `scaled` counts units of 1/10000 (the Currency kind). UTF-8. Falls back to
// the plain number ("-1234.5") when the locale cannot format it. Thread-safe.
std::string FormatMoney(int64_t scaled);

}  // namespace vt

#endif  // VT_PLATFORM_MONEY_FORMAT_H_
