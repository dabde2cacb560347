/*
 * Wall-clock times come from a SYSTEMTIME whose fields go through EncodeDateTime, so local and UTC
 * values differ only by the system's choice of fields. Ticks and sleeping pass straight to
 * Windows, and CPU time sums the process's kernel and user times.
 */
#include <windows.h>

#include "platform/clock.h"
#include "platform/date_time.h"

namespace vt {
namespace {

double FromSystemTime(const SYSTEMTIME& st) {
  CivilTime c;
  c.year = st.wYear;
  c.month = st.wMonth;
  c.day = st.wDay;
  c.hour = st.wHour;
  c.minute = st.wMinute;
  c.second = st.wSecond;
  c.millisecond = st.wMilliseconds;
  return EncodeDateTime(c);
}

}  // namespace

double NowLocal() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return FromSystemTime(st);
}

double NowUtc() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  return FromSystemTime(st);
}

uint32_t TickCount32() { return GetTickCount(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  // 0 when the process times cannot be read.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // 100-nanosecond units.
  auto seconds = [](const FILETIME& ft) {
    // The two halves join into one 64-bit count; 15,000,000 units give 1.5 seconds.
    return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace vt
