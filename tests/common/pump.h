// Waits for the common runtime's tests: the main thread keeps servicing its
// queued calls while it waits, as a program's main loop would.
#ifndef VT_TESTS_COMMON_PUMP_H_
#define VT_TESTS_COMMON_PUMP_H_

#include <chrono>
#include <cstdint>

#include "common/lib/main_thread.h"

namespace vt {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// True once pred() holds; false after ms milliseconds.
template <class Pred>
bool PumpUntil(Pred pred, int ms = 5000) {
  const auto t = Clock::now();
  while (!pred()) {
    if (MsSince(t) > ms) return false;
    CheckSynchronize(2);
  }
  return true;
}

inline void PumpFor(int ms) {
  const auto t = Clock::now();
  while (MsSince(t) < ms) CheckSynchronize(2);
}

}  // namespace vt

#endif  // VT_TESTS_COMMON_PUMP_H_
