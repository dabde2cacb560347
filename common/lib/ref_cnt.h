// The release rule for objects held in owning containers: an object that
// implements IRefCnt gives up one reference; any other object is destroyed.
#ifndef VT_COMMON_LIB_REF_CNT_H_
#define VT_COMMON_LIB_REF_CNT_H_

#include <type_traits>

#include "common/lib/interfaces.h"

namespace vt {

// {8DB6090C-A14C-49D7-B3D1-E3677DBF6B3E}
class IRefCnt : public IInterface {
 public:
  // Drops one reference; the last one destroys the object.
  virtual void ReleaseRef() = 0;
};

// The framework's general "free": used by owning lists and by threads that
// free themselves when they end.
template <class T>
void ReleaseObject(T* obj) {
  if (!obj) return;
  if constexpr (std::is_polymorphic_v<T>) {
    if (IRefCnt* counted = dynamic_cast<IRefCnt*>(obj)) {
      counted->ReleaseRef();
      return;
    }
  }
  // Objects that are only ever released (their destructor is not public)
  // never get here: they implement IRefCnt.
  if constexpr (std::is_destructible_v<T>) delete obj;
}

}  // namespace vt

#endif  // VT_COMMON_LIB_REF_CNT_H_
