/*
 * Supplies the Windows offsets that time_zone.cc asks for, using the zone's rules for the year of
 * each instant. ZoneInUse picks the zone: the key ScopedTimeZone pinned, or else the system's
 * current zone. RulesForYear fetches that zone's rules for one year and keeps the last answer,
 * keyed on the whole zone record and the year. g_mutex guards the pinned key and that cache but is
 * not held during the system calls. SystemZoneOffset builds a UTC SYSTEMTIME, converts it with
 * those rules and subtracts to get the offset.
 */
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/date_time.h"
#include "platform/time_zone.h"
#include "platform/time_zone_system.h"

namespace vt {
namespace {

struct YearRules {
  DYNAMIC_TIME_ZONE_INFORMATION zone;
  USHORT year;
  TIME_ZONE_INFORMATION rules;
};

std::mutex g_mutex;
std::wstring g_pinned;  // key of the zone ScopedTimeZone set; empty: the system's
YearRules g_last{};     // the rules asked for last (most dates come in runs of one year)
bool g_have_last = false;

bool ZoneInUse(DYNAMIC_TIME_ZONE_INFORMATION& zone, bool& pinned) {
  std::memset(&zone, 0, sizeof zone);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    pinned = !g_pinned.empty();
    if (pinned) {
      // copy writes no terminator; the memset above and the element left free at the end keep the
      // key zero-terminated.
      g_pinned.copy(zone.TimeZoneKeyName, ARRAYSIZE(zone.TimeZoneKeyName) - 1);
      return true;
    }
  }
  return GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
}

// The zone's rules for one year: they changed over time (the United States
// moved its dates in 2007), and the system keeps the history by year.
bool RulesForYear(int year, TIME_ZONE_INFORMATION& rules) {
  YearRules wanted{};
  bool pinned;
  if (!ZoneInUse(wanted.zone, pinned)) return false;
  wanted.year = static_cast<USHORT>(year);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Comparing the whole record with memcmp works because ZoneInUse zeroed it first, so padding
    // and unused name characters match.
    if (g_have_last && g_last.year == wanted.year &&
        std::memcmp(&g_last.zone, &wanted.zone, sizeof wanted.zone) == 0) {
      rules = g_last.rules;
      return true;
    }
  }
  if (!GetTimeZoneInformationForYear(wanted.year, &wanted.zone, &wanted.rules)) {
    // The system's zone still has its rules of today when its key is unknown.
    if (pinned || GetTimeZoneInformation(&wanted.rules) == TIME_ZONE_ID_INVALID) return false;
  }
  rules = wanted.rules;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_last = wanted;
  g_have_last = true;
  return true;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

namespace zone_internal {

bool SystemStandardOffset(int32_t& offset) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  TIME_ZONE_INFORMATION rules;
  if (!RulesForYear(now.wYear, rules)) return false;
  // Bias is UTC minus local in minutes, so the sign flips and minutes become seconds: Bias 300
  // with StandardBias 0 gives -18000.
  offset = -(rules.Bias + rules.StandardBias) * 60;
  return true;
}

bool SystemZoneOffset(int64_t unix_seconds, int32_t& offset) {
  // Floor division keeps secs in 0..86399 for instants before 1970: -1 gives day -1 and second
  // 86399.
  const int64_t days = FloorDiv(unix_seconds, 86400);
  const int64_t secs = unix_seconds - days * 86400;
  const CivilTime date = DecodeDateTime(static_cast<double>(days) + kUnixEpochDateTime);
  if (date.year < 1601 || date.year > 30827) return false;
  SYSTEMTIME utc{};
  utc.wYear = static_cast<WORD>(date.year);
  utc.wMonth = static_cast<WORD>(date.month);
  utc.wDay = static_cast<WORD>(date.day);
  utc.wDayOfWeek = static_cast<WORD>(date.day_of_week);
  utc.wHour = static_cast<WORD>(secs / 3600);
  utc.wMinute = static_cast<WORD>(secs / 60 % 60);
  utc.wSecond = static_cast<WORD>(secs % 60);
  TIME_ZONE_INFORMATION rules;
  if (!RulesForYear(date.year, rules)) return false;
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return false;
  CivilTime local_date;
  local_date.year = local.wYear;
  local_date.month = local.wMonth;
  local_date.day = local.wDay;
  // The local date and clock go back to seconds since 1970, so the difference from unix_seconds is
  // the offset even when the conversion crosses midnight.
  const auto local_days = static_cast<int64_t>(EncodeDateTime(local_date) - kUnixEpochDateTime);
  const int64_t local_seconds =
      local_days * 86400 + local.wHour * 3600 + local.wMinute * 60 + local.wSecond;
  offset = static_cast<int32_t>(local_seconds - unix_seconds);
  return true;
}

}  // namespace zone_internal

ScopedTimeZone::ScopedTimeZone(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  had_previous_ = !g_pinned.empty();
  previous_.assign(g_pinned.begin(), g_pinned.end());  // keys are ASCII
  g_pinned.clear();
  // Each byte widens unchanged to one wchar_t.
  for (const char* p = name; *p; ++p)
    g_pinned += static_cast<wchar_t>(static_cast<unsigned char>(*p));
}

ScopedTimeZone::~ScopedTimeZone() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Restores the previous key; an empty one puts the system's own zone back in force.
  g_pinned.assign(previous_.begin(), previous_.end());
}

}  // namespace vt
