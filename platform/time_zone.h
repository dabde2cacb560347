// Date-times (date_time.h) between local time and UTC by the rules of the
// process's time zone.
//
// Which offset applies:
// - From 1900 on, the system's rules for the instant: the tz database on
//   POSIX, the zone's rules for the year on Windows.
// - Before 1900, and wherever the tz database has only local mean time, the
//   zone's current standard offset, without daylight saving time. Windows
//   refuses dates before 1601 and projects its earliest rules backwards; the
//   tz database has local mean time there. Neither is a rule anybody kept, and
//   both platforms must give the same instant for the same value.
// - A local time that the clocks skip (the hour lost when daylight saving
//   time starts) or pass twice (the hour repeated when it ends) takes the
//   standard offset.
// Only years 100 to 9999 are converted (kMinZoneDate <= value < kMaxZoneDate
// by the calendar date, so negative values count by their day).
//
// Thread-safety: the conversions may run on any thread at once.
// ScopedTimeZone is for tests: no conversion may run on another thread while
// one is made or destroyed.
#ifndef VT_PLATFORM_TIME_ZONE_H_
#define VT_PLATFORM_TIME_ZONE_H_

#include <string>

namespace vt {

// 0100-01-01 and 10000-01-01 as date-times.
inline constexpr double kMinZoneDate = -657434.0;
inline constexpr double kMaxZoneDate = 2958466.0;

// True for a finite date-time of years 100 to 9999.
bool InZoneRange(double date_time);

// False, with `out` untouched, when the value is outside InZoneRange or the
// system cannot tell the zone's offset.
bool TryLocalToUtc(double local, double& out);
bool TryUtcToLocal(double utc, double& out);

// As above; a value that cannot be converted comes back unchanged.
double LocalToUtc(double local);
double UtcToLocal(double utc);

// Pins the process's time zone while it lives and restores the previous one.
// `name` is a TZ value on POSIX ("America/New_York") and the key of the
// system's zone list on Windows ("Eastern Standard Time"), which the
// conversions then use instead of the zone the system is set to.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* name);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace vt

#endif  // VT_PLATFORM_TIME_ZONE_H_
