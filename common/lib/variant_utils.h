// Ordering of values, as the packet value kind and callers that sort or test
// values for change use it.
//
// Thread safety: free functions without state.
#ifndef VT_COMMON_LIB_VARIANT_UTILS_H_
#define VT_COMMON_LIB_VARIANT_UTILS_H_

#include "common/lib/exceptions.h"
#include "common/lib/variant.h"

namespace vt {

enum TVariantRelationship { vrEqual = 0, vrLessThan = 1, vrGreaterThan = 2, vrNotEqual = 3 };

// Compares a with b: vrEqual, vrLessThan (a is the lesser), vrGreaterThan or
// vrNotEqual (not ordered, e.g. NaN). Arrays compare element by element; with
// `compare_length_first` the longer array is the greater before any element
// is looked at. Values of different kinds that are not both numeric or both
// text order by kind code. Throws EAssertionFailed for kind Unknown.
TVariantRelationship CompareVariants(const Variant& a, const Variant& b,
                                     bool compare_length_first = false);

}  // namespace vt

#endif  // VT_COMMON_LIB_VARIANT_UTILS_H_
