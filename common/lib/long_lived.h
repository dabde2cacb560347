// Process-wide objects that live to the end of the process: made on first
// use and never destroyed by the program's static destructors, because
// threads may still use them while those run.
//
// A shared library is loaded and unloaded many times in one process, and
// each load has its own copies of such objects; its unload routine calls
// FreeLongLivedObjects, when none of its threads runs any more, so that no
// load leaves its copies behind. A program never calls it.
//
// A LongLived<T> must be a namespace-scope object (constant-initialised, no
// destructor):
//   LongLived<Registry> g_registry;
//   ... g_registry.Get() ...
//
// Thread-safety: Get from any thread; FreeLongLivedObjects only when no
// other thread uses any of the objects.
#ifndef VT_COMMON_LIB_LONG_LIVED_H_
#define VT_COMMON_LIB_LONG_LIVED_H_

#include <atomic>

namespace vt {

class LongLivedSlot {
 public:
  using MakeFn = void* (*)();
  using FreeFn = void (*)(void*);

  constexpr LongLivedSlot() = default;
  LongLivedSlot(const LongLivedSlot&) = delete;
  LongLivedSlot& operator=(const LongLivedSlot&) = delete;

 protected:
  void* Object() const { return object_.load(std::memory_order_acquire); }
  // Makes the object under the module's lock unless another thread did, and
  // records the slot for FreeLongLivedObjects.
  void* Make(MakeFn make, FreeFn free);

 private:
  friend void FreeLongLivedObjects() noexcept;
  std::atomic<void*> object_{nullptr};
  FreeFn free_ = nullptr;
  LongLivedSlot* next_ = nullptr;  // the slot made before this one
};

template <class T>
class LongLived : public LongLivedSlot {
 public:
  constexpr LongLived() = default;

  T& Get() {
    void* object = Object();
    if (!object) object = Make(&MakeT, &FreeT);
    return *static_cast<T*>(object);
  }

 private:
  static void* MakeT() { return new T(); }
  static void FreeT(void* object) { delete static_cast<T*>(object); }
};

// Frees every object made so far, the last made first; a later Get makes a
// new one.
void FreeLongLivedObjects() noexcept;

}  // namespace vt

#endif  // VT_COMMON_LIB_LONG_LIVED_H_
