// Wall clock, tick count and sleeping.
#ifndef VT_PLATFORM_CLOCK_H_
#define VT_PLATFORM_CLOCK_H_

#include <cstdint>

namespace vt {

// Local time as a date-time (see date_time.h).
double NowLocal();
// Coordinated universal time as a date-time.
double NowUtc();

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TickCount32();

void SleepMs(uint32_t ms);

// CPU seconds (user + kernel) the whole process has used so far.
double ProcessCpuSeconds();

}  // namespace vt

#endif  // VT_PLATFORM_CLOCK_H_
