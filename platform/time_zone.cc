#include "platform/time_zone.h"

#include <cmath>
#include <cstdint>

#include "platform/date_time.h"
#include "platform/time_zone_system.h"

namespace vt {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1900-01-01 00:00 UTC: the systems' rules are taken from here on.
constexpr int64_t kRulesStart = -2208988800;

// To the millisecond first, as values are decoded: 07:00 must not look like 06:59:59.999.
int64_t UnixSeconds(double linear) {
  const auto ms = static_cast<int64_t>(std::llround((linear - kUnixEpochDateTime) * 86400000.0));
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

bool OffsetAt(int64_t unix_seconds, int32_t& offset) {
  if (unix_seconds >= kRulesStart) return zone_internal::SystemZoneOffset(unix_seconds, offset);
  return zone_internal::SystemStandardOffset(offset);
}

double Shift(double linear, int32_t seconds) {
  return LinearToDateTime(linear + static_cast<double>(seconds) / kSecondsPerDay);
}

}  // namespace

bool InZoneRange(double date_time) {
  if (!std::isfinite(date_time)) return false;
  const double linear = DateTimeToLinear(date_time);
  return linear >= kMinZoneDate && linear < kMaxZoneDate;
}

bool TryUtcToLocal(double utc, double& out) {
  if (!InZoneRange(utc)) return false;
  const double linear = DateTimeToLinear(utc);
  int32_t offset;
  if (!OffsetAt(UnixSeconds(linear), offset)) return false;
  out = Shift(linear, offset);
  return true;
}

bool TryLocalToUtc(double local, double& out) {
  if (!InZoneRange(local)) return false;
  const double linear = DateTimeToLinear(local);
  // The wall clock read as if it were UTC; the instant lies within a day of it
  // either way, so the offsets a day before and after are the candidates.
  const int64_t wall = UnixSeconds(linear);
  int32_t before, after;
  if (!OffsetAt(wall - kSecondsPerDay, before) || !OffsetAt(wall + kSecondsPerDay, after))
    return false;
  // A candidate fits when the instant it gives has that offset itself.
  int32_t at_before, at_after;
  if (!OffsetAt(wall - before, at_before) || !OffsetAt(wall - after, at_after)) return false;
  const bool before_fits = at_before == before;
  const bool after_fits = at_after == after;
  int32_t offset;
  if (before_fits != after_fits) {
    offset = before_fits ? before : after;
  } else {
    // Passed twice or skipped (or no change at all): standard time, which is
    // the smaller offset since daylight saving time puts the clocks forward.
    offset = before < after ? before : after;
  }
  out = Shift(linear, -offset);
  return true;
}

double LocalToUtc(double local) {
  double utc;
  return TryLocalToUtc(local, utc) ? utc : local;
}

double UtcToLocal(double utc) {
  double local;
  return TryUtcToLocal(utc, local) ? local : utc;
}

}  // namespace vt
