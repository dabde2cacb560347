// Class names at run time. Locks, threads and timer events are named after
// the class of the object that owns them; this gives that name without
// namespace qualifiers ("TStrIndex<TFoo>", not "vt::TStrIndex<vt::TFoo>").
//
// Thread-safety: pure functions.
#ifndef VT_COMMON_LIB_CLASS_NAME_H_
#define VT_COMMON_LIB_CLASS_NAME_H_

#include <string>
#include <typeinfo>

namespace vt {

std::string ClassNameOf(const std::type_info& type);

// The dynamic class of obj when it is polymorphic.
template <class T>
std::string ClassName(const T& obj) {
  return ClassNameOf(typeid(obj));
}

}  // namespace vt

#endif  // VT_COMMON_LIB_CLASS_NAME_H_
