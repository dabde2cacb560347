// Shared by the files of Variant: the conversion failures and the rounding
// that construction, conversion and arithmetic all use.
#ifndef VT_COMMON_LIB_VARIANT_INTERNAL_H_
#define VT_COMMON_LIB_VARIANT_INTERNAL_H_

#include <cstdint>
#include <string_view>

#include "common/lib/variant.h"

namespace vt::variant_detail {

inline constexpr double kTwo63 = 9223372036854775808.0;
inline constexpr double kTwo64 = 18446744073709551616.0;

// VariantError "Invalid value conversion: <from> to <to>".
[[noreturn]] void ThrowCast(uint16_t from, std::string_view to);
// VariantError "Value out of range converting <from> to <to>".
[[noreturn]] void ThrowOverflow(uint16_t from, std::string_view to);
// Round to nearest, halves to even, independent of the FPU's current mode.
double RoundHalfEven(double d);
// x rounded to a double as stored (x87 keeps 80-bit intermediates).
double StoredDouble(double x);

}  // namespace vt::variant_detail

#endif  // VT_COMMON_LIB_VARIANT_INTERNAL_H_
