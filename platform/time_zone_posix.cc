#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "platform/date_time.h"
#include "platform/time_zone.h"
#include "platform/time_zone_system.h"

namespace vt {
namespace zone_internal {

bool SystemStandardOffset(int32_t& offset) {
  tm now;
  const time_t t = time(nullptr);
  if (!gmtime_r(&t, &now)) return false;
  // Mid-January and mid-July: one of them is standard time in either
  // hemisphere, and it is the smaller offset (the tz database marks Irish
  // winter time as the daylight one, Windows sees it as standard time).
  long smaller = 0;
  for (int month : {1, 7}) {
    CivilTime day;
    day.year = now.tm_year + 1900;
    day.month = month;
    day.day = 15;
    const auto when = static_cast<time_t>((EncodeDateTime(day) - kUnixEpochDateTime) * 86400);
    tm local;
    if (!localtime_r(&when, &local)) return false;
    if (month == 1 || local.tm_gmtoff < smaller) smaller = local.tm_gmtoff;
  }
  offset = static_cast<int32_t>(smaller);
  return true;
}

bool SystemZoneOffset(int64_t unix_seconds, int32_t& offset) {
  const auto when = static_cast<time_t>(unix_seconds);
  tm local;
  if (!localtime_r(&when, &local)) return false;
  // Local mean time is the tz database's stand-in for "no rule yet"; Windows
  // has the zone's standard time there.
  if (local.tm_zone && strcmp(local.tm_zone, "LMT") == 0) return SystemStandardOffset(offset);
  offset = static_cast<int32_t>(local.tm_gmtoff);
  return true;
}

}  // namespace zone_internal

ScopedTimeZone::ScopedTimeZone(const char* name) {
  if (const char* tz = getenv("TZ")) {
    had_previous_ = true;
    previous_ = tz;
  }
  setenv("TZ", name, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_previous_)
    setenv("TZ", previous_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace vt
