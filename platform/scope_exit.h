// ScopeExit: runs a cleanup when the scope ends, however it ends (return,
// exception). For cleanups that have no owner type of their own; handles have
// ScopedHandle, locks their guards.
//
//   ++waiters_;
//   ScopeExit leave([this] { --waiters_; });
//
// The cleanup must not throw. Thread-safety: used by the thread that made it.
#ifndef VT_PLATFORM_SCOPE_EXIT_H_
#define VT_PLATFORM_SCOPE_EXIT_H_

#include <utility>

namespace vt {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeExit() {
    if (armed_) cleanup_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The cleanup will not run.
  void Dismiss() { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace vt

#endif  // VT_PLATFORM_SCOPE_EXIT_H_
