#include "common/lib/variant_utils.h"

#include <cmath>
#include <string>

namespace vt {
namespace {

template <class T>
TVariantRelationship Order(const T& a, const T& b) {
  if (a == b) return vrEqual;
  if (a < b) return vrLessThan;
  if (b < a) return vrGreaterThan;
  return vrNotEqual;  // NaN
}

bool IsNegative(const Variant& v) {
  switch (v.Type()) {
    case varUInt64:
    case varByte:
    case varWord:
    case varLongWord:
      return false;
    case varSingle:
      return v.RawSingle() < 0;
    case varDouble:
      return v.RawDouble() < 0;
    case varCurrency:
      return v.RawI64() < 0;
    case varBoolean:
      return v.RawBool();  // true is -1
    default:
      return v.ToInt64() < 0;
  }
}

TVariantRelationship CompareNumbers(const Variant& a, const Variant& b) {
  const uint16_t ta = a.Type(), tb = b.Type();
  if (ta == varUInt64 || tb == varUInt64) {
    const bool neg_a = IsNegative(a), neg_b = IsNegative(b);
    if (neg_a && !neg_b) return vrLessThan;
    if (neg_b && !neg_a) return vrGreaterThan;
  }
  if (VarTypeIsOrdinal(ta) && VarTypeIsOrdinal(tb)) {
    if (ta == varUInt64 || tb == varUInt64) return Order(a.ToUInt64(), b.ToUInt64());
    return Order(a.ToInt64(), b.ToInt64());
  }
  if (ta == varCurrency && tb == varCurrency) return Order(a.RawI64(), b.RawI64());
  return Order(a.ToDouble(), b.ToDouble());
}

TVariantRelationship CompareStrings(const Variant& a, const Variant& b) {
  if (a.Type() == varString && b.Type() == varString) return Order(a.AnsiView(), b.AnsiView());
  if (a.Type() != varString && b.Type() != varString) return Order(a.WideView(), b.WideView());
  return Order(a.ToU16String(), b.ToU16String());
}

}  // namespace

TVariantRelationship CompareVariants(const Variant& a0, const Variant& b0,
                                     bool compare_length_first) {
  const Variant& a = a0.Deref();
  const Variant& b = b0.Deref();
  const VarArray* aa = a.Array();
  const VarArray* ba = b.Array();
  if (aa && ba) {
    const size_t na = aa->Count(), nb = ba->Count();
    if (compare_length_first && na != nb) return na < nb ? vrLessThan : vrGreaterThan;
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
      const TVariantRelationship r = CompareVariants(aa->Get(i), ba->Get(i), true);
      if (r != vrEqual) return r;
    }
    if (compare_length_first || na == nb) return vrEqual;
    return na < nb ? vrLessThan : vrGreaterThan;
  }
  if (a.Type() == varUnknown || b.Type() == varUnknown) {
    throw EAssertionFailed("Can't compare unknown variants!", "common\\lib\\uVariantUtils",
                           __LINE__);
  }
  const uint16_t ta = a.Type(), tb = b.Type();
  if (ta == tb) {
    switch (ta) {
      case varEmpty:
      case varNull:
        return vrEqual;
      case varDate:
        return Order(a.RawDouble(), b.RawDouble());
      case varOleStr:
      case varUString:
      case varString:
        return CompareStrings(a, b);
      case varBoolean:
        return Order(a.RawBool(), b.RawBool());
      case varPacket: {
        // Packets order by their text forms.
        const Variant sa = Variant::FromAnsi(a.ToString());
        const Variant sb = Variant::FromAnsi(b.ToString());
        return CompareStrings(sa, sb);
      }
      default:
        if (VarTypeIsNumeric(ta)) return CompareNumbers(a, b);
        return vrNotEqual;
    }
  }
  if (VarTypeIsString(ta) && VarTypeIsString(tb)) return CompareStrings(a, b);
  if (!(VarTypeIsNumeric(ta) && VarTypeIsNumeric(tb))) return ta < tb ? vrLessThan : vrGreaterThan;
  return CompareNumbers(a, b);
}

}  // namespace vt
