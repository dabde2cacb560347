// The 32-bit millisecond tick count that locks, threads and timers measure
// with, and the one rule for comparing two of them. The source is replaceable
// so that tests can run the clock across its wrap-around.
//
// Thread-safety: all functions may be called from any thread.
#ifndef VT_COMMON_LIB_TICKS_H_
#define VT_COMMON_LIB_TICKS_H_

#include <cstdint>

namespace vt {

// The current tick count from the installed source (the system's by default).
uint32_t TickNow();

using TickSource = uint32_t (*)();
// nullptr restores the system's tick count. Returns the previous source.
TickSource SetTickSource(TickSource source);

// Elapsed milliseconds from start to now across at most one wrap:
// now - start when now >= start, otherwise (0xFFFFFFFF - start) + now, which
// is one less than the exact modular difference.
constexpr uint32_t TickDiff(uint32_t start, uint32_t now) {
  return now >= start ? now - start : (0xFFFFFFFFu - start) + now;
}

}  // namespace vt

#endif  // VT_COMMON_LIB_TICKS_H_
