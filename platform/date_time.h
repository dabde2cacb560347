// Date-times as the system stores them: days since 1899-12-30, the time of day
// as the fraction. Pure arithmetic, no time zone.
#ifndef VT_PLATFORM_DATE_TIME_H_
#define VT_PLATFORM_DATE_TIME_H_

#include <cstdint>

namespace vt {

struct CivilTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int day_of_week = 0;  // 0 = Sunday; filled by DecodeDateTime
};

double EncodeDateTime(const CivilTime& t);
// Rounds to the nearest millisecond, as the system's own decoder does.
CivilTime DecodeDateTime(double date_time);

// Days from 1970-01-01 to 1899-12-30 counted the other way.
constexpr double kUnixEpochDateTime = 25569.0;

// The stored form keeps the time of day as a fraction counting forward from
// midnight, with the sign of the day: -1.25 is 1899-12-29 06:00. Offsets and
// differences need a plain count of days instead (-1.25 is then -0.75).
double DateTimeToLinear(double date_time);
double LinearToDateTime(double linear);

}  // namespace vt

#endif  // VT_PLATFORM_DATE_TIME_H_
