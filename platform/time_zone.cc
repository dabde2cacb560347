#include "platform/time_zone.h"

#include <cmath>
#include <cstdint>

#include "platform/date_time.h"
#include "platform/time_zone_system.h"

namespace vt {
namespace {

using zone_internal::ZoneOffset;

constexpr int64_t kSecondsPerDay = 86400;
// 1900-01-01 00:00 UTC: the systems' rules are taken from here on.
constexpr int64_t kRulesStart = -2208988800;

// To the millisecond first, as values are decoded: 07:00 must not look like 06:59:59.999.
int64_t UnixSeconds(double linear) {
  const auto ms = static_cast<int64_t>(std::llround((linear - kUnixEpochDateTime) * 86400000.0));
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

bool OffsetAt(int64_t unix_seconds, ZoneOffset& out) {
  if (unix_seconds >= kRulesStart) return zone_internal::SystemZoneOffset(unix_seconds, out);
  out.daylight = false;
  return zone_internal::SystemStandardOffset(out.seconds);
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
  ZoneOffset offset;
  if (!OffsetAt(UnixSeconds(linear), offset)) return false;
  out = Shift(linear, offset.seconds);
  return true;
}

bool TryLocalToUtc(double local, double& out) {
  if (!InZoneRange(local)) return false;
  const double linear = DateTimeToLinear(local);
  // The wall clock read as if it were UTC; the instant lies within a day of it
  // either way, so the offsets a day before and after are the candidates.
  const int64_t wall = UnixSeconds(linear);
  ZoneOffset candidates[2];
  if (!OffsetAt(wall - kSecondsPerDay, candidates[0]) ||
      !OffsetAt(wall + kSecondsPerDay, candidates[1]))
    return false;
  const int count = candidates[0].seconds == candidates[1].seconds ? 1 : 2;
  // A candidate fits when the instant it gives has that offset itself.
  bool fits[2] = {false, false};
  int fitting = 0;
  for (int i = 0; i < count; ++i) {
    ZoneOffset at;
    if (!OffsetAt(wall - candidates[i].seconds, at)) return false;
    if (at.seconds == candidates[i].seconds) {
      fits[i] = true;
      candidates[i].daylight = at.daylight;
      ++fitting;
    }
  }
  int chosen = 0;
  if (fitting == 1) {
    chosen = fits[0] ? 0 : 1;
  } else if (count == 2 && candidates[0].daylight && !candidates[1].daylight) {
    // Passed twice or skipped: standard time, else the offset before the change.
    chosen = 1;
  }
  out = Shift(linear, -candidates[chosen].seconds);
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
