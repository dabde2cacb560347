// Ordering of values, as the packet value kind and callers that sort or test
// values for change use it.
//
// Thread safety: free functions without state.
#ifndef VT_COMMON_LIB_VARIANT_UTILS_H_
#define VT_COMMON_LIB_VARIANT_UTILS_H_

#include "common/lib/exceptions.h"
#include "common/lib/variant.h"

namespace vt {

enum VariantRelationship { kVarEqual = 0, kVarLessThan = 1, kVarGreaterThan = 2, kVarNotEqual = 3 };

// Compares a with b: kVarEqual, kVarLessThan (a is the lesser), kVarGreaterThan or
// kVarNotEqual (not ordered, e.g. NaN). Arrays compare element by element; with
// `compare_length_first` the longer array is the greater before any element
// is looked at. Values of different kinds that are not both numeric or both
// text order by kind code. Throws AssertionFailed for kind Unknown.
VariantRelationship CompareVariants(const Variant& a, const Variant& b,
                                    bool compare_length_first = false);

}  // namespace vt

#endif  // VT_COMMON_LIB_VARIANT_UTILS_H_
