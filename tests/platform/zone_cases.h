// Local times and the instants they stand for in five time zones, worked out
// by hand from each zone's offsets: UTC, two fixed offsets either side of it,
// one zone with daylight saving time in each hemisphere, and Ireland, whose
// tz data calls winter time the daylight one (summer time is its standard
// time there, Windows sees it the usual way round). Before 1900 the
// zone's present standard offset applies (no daylight saving time); a local
// time that the clocks skip or pass twice takes the standard offset.
#ifndef VT_TESTS_FOUNDATION_ZONE_CASES_H_
#define VT_TESTS_FOUNDATION_ZONE_CASES_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace vt::testing_util {

enum class Way {
  kBoth,     // local -> UTC and back
  kToUtc,    // a local time the clocks skip: the way back gives the time after the jump
  kToLocal,  // the first pass of a repeated hour: local -> UTC gives the second
};

struct ZoneCase {
  const char* what;
  CivilTime local;
  CivilTime utc;
  Way way;
};

struct Zone {
  const char* tz;       // TZ value on POSIX
  const char* windows;  // key of Windows' zone list
  std::vector<ZoneCase> cases;
  // Wine picks its zone by this year's offsets and daylight flags under TZ;
  // Irish time, flagged as daylight time in winter, comes out as a zone one
  // hour ahead all year.
  bool wine_follows_tz = true;

  // The name the zone is pinned by on this platform.
  const char* PinName() const {
#ifdef _WIN32
    return windows;
#else
    return tz;
#endif
  }
};

inline std::string Civil(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

inline bool IsTimeOfDay(const CivilTime& t) {
  return t.year == 1899 && t.month == 12 && t.day == 30;
}

// The cases apply in every zone: the date of a pure time of day is 1899-12-30
// (value 0 plus the time), before the epoch the time counts forward in a
// negative day.
inline const std::vector<Zone>& Zones() {
  static const std::vector<Zone> zones = {
      {"UTC",
       "UTC",
       {
           {"before 1601", {1500, 6, 15, 12, 0}, {1500, 6, 15, 12, 0}, Way::kBoth},
           {"before 1899-12-30", {1800, 1, 1, 12, 0}, {1800, 1, 1, 12, 0}, Way::kBoth},
           {"time of day", {1899, 12, 30, 2, 24}, {1899, 12, 30, 2, 24}, Way::kBoth},
           {"zero", {1899, 12, 30, 0, 0}, {1899, 12, 30, 0, 0}, Way::kBoth},
           {"today", {2024, 3, 10, 2, 30}, {2024, 3, 10, 2, 30}, Way::kBoth},
       }},
      {"Etc/GMT-5",  // five hours ahead of UTC, all year
       "West Asia Standard Time",
       {
           {"first day converted", {100, 1, 1, 5, 0}, {100, 1, 1, 0, 0}, Way::kBoth},
           {"before 1601", {1500, 6, 15, 12, 0}, {1500, 6, 15, 7, 0}, Way::kBoth},
           {"before 1899-12-30", {1800, 1, 1, 17, 0}, {1800, 1, 1, 12, 0}, Way::kBoth},
           {"time of day", {1899, 12, 30, 2, 24}, {1899, 12, 29, 21, 24}, Way::kBoth},
           {"zero", {1899, 12, 30, 0, 0}, {1899, 12, 29, 19, 0}, Way::kBoth},
           {"today", {2024, 7, 1, 12, 0, 0, 250}, {2024, 7, 1, 7, 0, 0, 250}, Way::kBoth},
       }},
      {"Etc/GMT+3",  // three hours behind UTC, all year
       "SA Eastern Standard Time",
       {
           {"before 1601", {1500, 1, 1, 22, 0}, {1500, 1, 2, 1, 0}, Way::kBoth},
           {"before 1899-12-30", {1800, 1, 1, 22, 0}, {1800, 1, 2, 1, 0}, Way::kBoth},
           {"negative to positive", {1899, 12, 29, 22, 30}, {1899, 12, 30, 1, 30}, Way::kBoth},
           {"time of day", {1899, 12, 30, 22, 0}, {1899, 12, 31, 1, 0}, Way::kBoth},
           {"zero", {1899, 12, 30, 0, 0}, {1899, 12, 30, 3, 0}, Way::kBoth},
           {"today", {2024, 1, 15, 12, 0}, {2024, 1, 15, 15, 0}, Way::kBoth},
       }},
      {"America/New_York",  // -5, daylight -4 from March to November
       "Eastern Standard Time",
       {
           {"before 1601, in summer", {1500, 6, 15, 12, 0}, {1500, 6, 15, 17, 0}, Way::kBoth},
           {"before 1899-12-30, in summer", {1850, 7, 4, 12, 0}, {1850, 7, 4, 17, 0}, Way::kBoth},
           {"time of day", {1899, 12, 30, 2, 24}, {1899, 12, 30, 7, 24}, Way::kBoth},
           {"zero", {1899, 12, 30, 0, 0}, {1899, 12, 30, 5, 0}, Way::kBoth},
           {"winter", {2024, 1, 15, 12, 0}, {2024, 1, 15, 17, 0}, Way::kBoth},
           {"summer", {2024, 7, 1, 12, 0}, {2024, 7, 1, 16, 0}, Way::kBoth},
           {"rules of 2006: no daylight time yet",
            {2006, 3, 20, 12, 0},
            {2006, 3, 20, 17, 0},
            Way::kBoth},
           {"last second before the gap",
            {2024, 3, 10, 1, 59, 59},
            {2024, 3, 10, 6, 59, 59},
            Way::kBoth},
           {"in the gap", {2024, 3, 10, 2, 30}, {2024, 3, 10, 7, 30}, Way::kToUtc},
           {"after the gap", {2024, 3, 10, 3, 0}, {2024, 3, 10, 7, 0}, Way::kBoth},
           {"repeated hour", {2024, 11, 3, 1, 30}, {2024, 11, 3, 6, 30}, Way::kBoth},
           {"repeated hour, first pass", {2024, 11, 3, 1, 30}, {2024, 11, 3, 5, 30}, Way::kToLocal},
       }},
      {"Australia/Sydney",  // +10, daylight +11 from October to April
       "AUS Eastern Standard Time",
       {
           {"before 1601, in summer", {1500, 1, 15, 12, 0}, {1500, 1, 15, 2, 0}, Way::kBoth},
           {"before 1899-12-30, in summer", {1800, 1, 1, 12, 0}, {1800, 1, 1, 2, 0}, Way::kBoth},
           {"time of day", {1899, 12, 30, 2, 24}, {1899, 12, 29, 16, 24}, Way::kBoth},
           {"zero", {1899, 12, 30, 0, 0}, {1899, 12, 29, 14, 0}, Way::kBoth},
           {"summer", {2024, 1, 15, 12, 0}, {2024, 1, 15, 1, 0}, Way::kBoth},
           {"winter", {2024, 7, 1, 12, 0}, {2024, 7, 1, 2, 0}, Way::kBoth},
           {"in the gap", {2024, 10, 6, 2, 30}, {2024, 10, 5, 16, 30}, Way::kToUtc},
           {"repeated hour", {2024, 4, 7, 2, 30}, {2024, 4, 6, 16, 30}, Way::kBoth},
           {"repeated hour, first pass", {2024, 4, 7, 2, 30}, {2024, 4, 6, 15, 30}, Way::kToLocal},
       }},
      {"Europe/Dublin",  // 0, +1 from March to October
       "GMT Standard Time",
       {
           {"before 1601, in summer", {1500, 7, 1, 12, 0}, {1500, 7, 1, 12, 0}, Way::kBoth},
           {"before 1899-12-30, in summer", {1850, 7, 1, 12, 0}, {1850, 7, 1, 12, 0}, Way::kBoth},
           {"time of day", {1899, 12, 30, 2, 24}, {1899, 12, 30, 2, 24}, Way::kBoth},
           {"winter", {2024, 1, 15, 12, 0}, {2024, 1, 15, 12, 0}, Way::kBoth},
           {"summer", {2024, 7, 1, 12, 0}, {2024, 7, 1, 11, 0}, Way::kBoth},
           {"in the gap", {2024, 3, 31, 1, 30}, {2024, 3, 31, 1, 30}, Way::kToUtc},
           {"repeated hour", {2024, 10, 27, 1, 30}, {2024, 10, 27, 1, 30}, Way::kBoth},
           {"repeated hour, first pass",
            {2024, 10, 27, 1, 30},
            {2024, 10, 27, 0, 30},
            Way::kToLocal},
       },
       false},
  };
  return zones;
}

// The table's zone that the TZ variable names, or null.
inline const Zone* ZoneOfEnvironment() {
  const char* tz = std::getenv("TZ");
  if (!tz) return nullptr;
  for (const Zone& z : Zones()) {
#ifdef _WIN32
    if (!z.wine_follows_tz) continue;
#endif
    if (std::strcmp(z.tz, tz) == 0) return &z;
  }
  return nullptr;
}

}  // namespace vt::testing_util

#endif  // VT_TESTS_FOUNDATION_ZONE_CASES_H_
