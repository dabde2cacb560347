/*
 * Orders two values of any kind for sorting or change detection. CompareVariants first resolves
 * references. It then walks arrays element by element, or picks a rule by kind: text goes to
 * CompareStrings and numbers go to CompareNumbers. Values of different kinds that share no rule
 * fall back to their kind codes. Order maps the built-in comparisons onto the four results.
 */
#include "common/lib/variant_utils.h"

#include <cmath>
#include <string>

namespace vt {
namespace {

// A value that is neither equal, less nor greater (a NaN double) yields kVarNotEqual.
template <class T>
VariantRelationship Order(const T& a, const T& b) {
  if (a == b) return kVarEqual;
  if (a < b) return kVarLessThan;
  if (b < a) return kVarGreaterThan;
  return kVarNotEqual;  // NaN
}

// Kinds without a case, such as the signed integers, are read through ToInt64.
bool IsNegative(const Variant& v) {
  switch (v.Type()) {
    case kVarUInt64:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
      return false;
    case kVarSingle:
      return v.RawSingle() < 0;
    case kVarDouble:
      return v.RawDouble() < 0;
    case kVarCurrency:
      return v.RawI64() < 0;
    case kVarBoolean:
      // A true Boolean counts as negative.
      return v.RawBool();  // true is -1
    default:
      return v.ToInt64() < 0;
  }
}

// When either side is UInt64, a negative value on one side decides the result at once. Example:
// Int64 -1 against UInt64 5 gives kVarLessThan. Past that check, both values are non-negative, so
// the unsigned comparison below never sees a negative.
VariantRelationship CompareNumbers(const Variant& a, const Variant& b) {
  const uint16_t ta = a.Type(), tb = b.Type();
  if (ta == kVarUInt64 || tb == kVarUInt64) {
    const bool neg_a = IsNegative(a), neg_b = IsNegative(b);
    if (neg_a && !neg_b) return kVarLessThan;
    if (neg_b && !neg_a) return kVarGreaterThan;
  }
  if (VarTypeIsOrdinal(ta) && VarTypeIsOrdinal(tb)) {
    if (ta == kVarUInt64 || tb == kVarUInt64) return Order(a.ToUInt64(), b.ToUInt64());
    return Order(a.ToInt64(), b.ToInt64());
  }
  // Two Currency values compare their raw integers, so no precision is lost through double.
  if (ta == kVarCurrency && tb == kVarCurrency) return Order(a.RawI64(), b.RawI64());
  return Order(a.ToDouble(), b.ToDouble());
}

// Two Ansi strings compare as bytes and two wide strings compare as UTF-16 units. Mixed pairs
// convert both sides to UTF-16 first.
VariantRelationship CompareStrings(const Variant& a, const Variant& b) {
  if (a.Type() == kVarString && b.Type() == kVarString) return Order(a.AnsiView(), b.AnsiView());
  if (a.Type() != kVarString && b.Type() != kVarString) return Order(a.WideView(), b.WideView());
  return Order(a.ToU16String(), b.ToU16String());
}

}  // namespace

// Without compare_length_first, arrays order by common prefix and then by length. Example: [5]
// against [1,2] is greater, since 5 > 1. With the flag set it is lesser, because it is shorter.
VariantRelationship CompareVariants(const Variant& a0, const Variant& b0,
                                    bool compare_length_first) {
  const Variant& a = a0.Deref();
  const Variant& b = b0.Deref();
  const VarArray* aa = a.Array();
  const VarArray* ba = b.Array();
  if (aa && ba) {
    const size_t na = aa->Count(), nb = ba->Count();
    if (compare_length_first && na != nb) return na < nb ? kVarLessThan : kVarGreaterThan;
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
      // Nested arrays always compare length first, whatever the caller passed.
      const VariantRelationship r = CompareVariants(aa->Get(i), ba->Get(i), true);
      if (r != kVarEqual) return r;
    }
    if (compare_length_first || na == nb) return kVarEqual;
    return na < nb ? kVarLessThan : kVarGreaterThan;
  }
  if (a.Type() == kVarUnknown || b.Type() == kVarUnknown) {
    throw AssertionFailed("Can't compare unknown variants!", "common\\lib\\uVariantUtils",
                          __LINE__);
  }
  const uint16_t ta = a.Type(), tb = b.Type();
  if (ta == tb) {
    switch (ta) {
      case kVarEmpty:
      case kVarNull:
        return kVarEqual;
      case kVarDate:
        return Order(a.RawDouble(), b.RawDouble());
      case kVarOleStr:
      case kVarUString:
      case kVarString:
        return CompareStrings(a, b);
      // Booleans of the same kind order false before true.
      case kVarBoolean:
        return Order(a.RawBool(), b.RawBool());
      case kVarPacket: {
        // Packets order by their text forms.
        const Variant sa = Variant::FromAnsi(a.ToString());
        const Variant sb = Variant::FromAnsi(b.ToString());
        return CompareStrings(sa, sb);
      }
      default:
        if (VarTypeIsNumeric(ta)) return CompareNumbers(a, b);
        // Same-kind values that are neither text nor numeric count as unordered.
        return kVarNotEqual;
    }
  }
  if (VarTypeIsString(ta) && VarTypeIsString(tb)) return CompareStrings(a, b);
  if (!(VarTypeIsNumeric(ta) && VarTypeIsNumeric(tb)))
    return ta < tb ? kVarLessThan : kVarGreaterThan;
  return CompareNumbers(a, b);
}

}  // namespace vt
