// What each platform's file tells time_zone.cc about the zone; internal to
// the platform layer.
#ifndef VT_PLATFORM_TIME_ZONE_SYSTEM_H_
#define VT_PLATFORM_TIME_ZONE_SYSTEM_H_

#include <cstdint>

namespace vt::zone_internal {

// Offsets are local time minus UTC in seconds.

// The offset the system's rules give at an instant (seconds since
// 1970-01-01 UTC) of 1900 or later; false when the system cannot tell.
bool SystemZoneOffset(int64_t unix_seconds, int32_t& offset);

// The zone's standard offset as its rules stand this year.
bool SystemStandardOffset(int32_t& offset);

}  // namespace vt::zone_internal

#endif  // VT_PLATFORM_TIME_ZONE_SYSTEM_H_
