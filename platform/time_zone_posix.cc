#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "platform/date_time.h"
#include "platform/time_zone.h"
#include "platform/time_zone_system.h"

namespace vt {
namespace zone_internal {

bool SystemStandardOffset(int32_t& seconds) {
  tm now;
  const time_t t = time(nullptr);
  if (!gmtime_r(&t, &now)) return false;
  // Mid-January and mid-July: one of them is standard time in either hemisphere.
  long offsets[2];
  for (int i = 0; i < 2; ++i) {
    CivilTime day;
    day.year = now.tm_year + 1900;
    day.month = i == 0 ? 1 : 7;
    day.day = 15;
    const auto when = static_cast<time_t>((EncodeDateTime(day) - kUnixEpochDateTime) * 86400);
    tm local;
    if (!localtime_r(&when, &local)) return false;
    if (local.tm_isdst <= 0) {
      seconds = static_cast<int32_t>(local.tm_gmtoff);
      return true;
    }
    offsets[i] = local.tm_gmtoff;
  }
  seconds = static_cast<int32_t>(std::min(offsets[0], offsets[1]));  // daylight time all year
  return true;
}

bool SystemZoneOffset(int64_t unix_seconds, ZoneOffset& out) {
  const auto when = static_cast<time_t>(unix_seconds);
  tm local;
  if (!localtime_r(&when, &local)) return false;
  // Local mean time is the tz database's stand-in for "no rule yet"; Windows
  // has the zone's standard time there.
  if (local.tm_zone && strcmp(local.tm_zone, "LMT") == 0) {
    out.daylight = false;
    return SystemStandardOffset(out.seconds);
  }
  out.seconds = static_cast<int32_t>(local.tm_gmtoff);
  out.daylight = local.tm_isdst > 0;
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
