#include "platform/date_time.h"

#include <cmath>

namespace vt {
namespace {

// Howard Hinnant's civil-from-days algorithms, days counted from 1970-01-01.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr int64_t kMsPerDay = 86400000;

}  // namespace

double EncodeDateTime(const CivilTime& t) {
  const int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
      static_cast<int64_t>(kUnixEpochDateTime);
  const double frac =
      ((t.hour * 60.0 + t.minute) * 60.0 + t.second + t.millisecond / 1000.0) / 86400.0;
  // Before the epoch the fraction still counts forward from midnight, with the sign of the day.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

CivilTime DecodeDateTime(double date_time) {
  // Negative values keep the time of day in the absolute fraction.
  const double whole = std::trunc(date_time);
  const double frac = std::fabs(date_time - whole);
  int64_t days = static_cast<int64_t>(whole);
  int64_t ms = std::llround(frac * kMsPerDay);
  if (ms >= kMsPerDay) {  // midnight of the next day, which is one later on either side of 0
    ms -= kMsPerDay;
    days += 1;
  }
  CivilTime t;
  const int64_t unix_days = days - static_cast<int64_t>(kUnixEpochDateTime);
  CivilFromDays(unix_days, t.year, t.month, t.day);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.millisecond = static_cast<int>(ms % 1000);
  t.day_of_week = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return t;
}

double DateTimeToLinear(double date_time) {
  const double whole = std::trunc(date_time);
  return whole + std::fabs(date_time - whole);
}

double LinearToDateTime(double linear) {
  if (linear >= 0) return linear;
  const double day = std::floor(linear);
  const double stored = day - (linear - day);
  // Just below a whole day the time rounds up to 1, which would name the day
  // before; the value is midnight of the next day.
  return stored <= day - 1 ? day + 1 : stored;
}

}  // namespace vt
