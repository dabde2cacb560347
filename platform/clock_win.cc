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

}  // namespace vt
