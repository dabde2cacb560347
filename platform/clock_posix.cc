/*
 * Turns system clocks into date-times, which count days: FromTimespec adds elapsed seconds over
 * 86400 to kUnixEpochDateTime. NowLocal adds the zone offset that localtime_r reports for the same
 * instant. The tick count uses the monotonic clock and truncates to 32 bits.
 */
#include <sys/resource.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/date_time.h"

namespace vt {
namespace {

// tv_sec 86400 with offset 0 gives kUnixEpochDateTime + 1.0; tv_sec 0 with offset 3600 gives +
// 1/24.
double FromTimespec(const timespec& ts, long gmt_offset) {
  return kUnixEpochDateTime +
         (static_cast<double>(ts.tv_sec + gmt_offset) + ts.tv_nsec / 1e9) / 86400.0;
}

}  // namespace

double NowUtc() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, 0);
}

double NowLocal() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  return FromTimespec(ts, local.tm_gmtoff);
}

uint32_t TickCount32() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The uint32_t cast wraps every 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts when interrupted, so each retry sleeps only
  // the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

double ProcessCpuSeconds() {
  rusage usage{};
  // 0 when getrusage fails.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vt
