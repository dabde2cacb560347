#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/date_time.h"
#include "tests/platform/zone_cases.h"

namespace vt {
namespace {

using testing_util::Civil;
using testing_util::Way;
using testing_util::Zone;
using testing_util::Zones;

// Compared as civil text so a failure shows both instants.
void ExpectTableHolds(const Zone& zone) {
  for (const auto& c : zone.cases) {
    SCOPED_TRACE(std::string(zone.tz) + ", " + c.what);
    const double local = EncodeDateTime(c.local);
    const double utc = EncodeDateTime(c.utc);
    if (c.way != Way::kToLocal) {
      double out = std::nan("");
      ASSERT_TRUE(TryLocalToUtc(local, out));
      EXPECT_EQ(Civil(DecodeDateTime(out)), Civil(c.utc));
      EXPECT_EQ(Civil(DecodeDateTime(LocalToUtc(local))), Civil(c.utc));
    }
    if (c.way != Way::kToUtc) {
      double out = std::nan("");
      ASSERT_TRUE(TryUtcToLocal(utc, out));
      EXPECT_EQ(Civil(DecodeDateTime(out)), Civil(c.local));
    }
  }
}

TEST(TimeZoneTest, ConvertsByTheRulesOfThePinnedZone) {
  for (const Zone& zone : Zones()) {
    ScopedTimeZone pin(zone.PinName());
    ExpectTableHolds(zone);
  }
}

// The zone the system is set to, not one pinned by the program: run with TZ
// naming a zone of the table (under Wine too, which takes its zone from TZ).
TEST(TimeZoneTest, ConvertsByTheSystemsZone) {
  const Zone* zone = testing_util::ZoneOfEnvironment();
  if (!zone) GTEST_SKIP() << "TZ names no zone of the table";
  ExpectTableHolds(*zone);
}

TEST(TimeZoneTest, OnlyYears100To9999AreConverted) {
  ScopedTimeZone pin(Zones()[1].PinName());  // five hours ahead
  struct Case {
    CivilTime local;
    bool converts;
  } cases[] = {
      {{100, 1, 1, 0, 0}, true},
      {{100, 1, 1, 12, 0}, true},  // negative value with a fraction, still year 100
      {{99, 12, 31, 23, 59, 59, 999}, false},
      {{9999, 12, 31, 23, 59, 59, 999}, true},
      {{10000, 1, 1, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Civil(c.local));
    const double value = EncodeDateTime(c.local);
    double out = 12345;
    EXPECT_EQ(TryLocalToUtc(value, out), c.converts);
    EXPECT_EQ(TryUtcToLocal(value, out), c.converts);
    if (c.converts) {
      EXPECT_NEAR(std::fabs(DateTimeToLinear(LocalToUtc(value)) - DateTimeToLinear(value)),
                  5.0 / 24, 1e-9);
    } else {
      EXPECT_EQ(out, 12345);
      EXPECT_EQ(LocalToUtc(value), value);
      EXPECT_EQ(UtcToLocal(value), value);
    }
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    double out = 12345;
    EXPECT_FALSE(TryLocalToUtc(bad, out));
    EXPECT_FALSE(TryUtcToLocal(bad, out));
    EXPECT_EQ(out, 12345);
  }
}

TEST(DateTimeTest, LinearDaysCountTheTimeForwardBeforeTheEpoch) {
  struct Case {
    double stored, linear;
  } cases[] = {
      {0, 0}, {2.5, 2.5}, {-1.25, -0.75}, {-1, -1}, {-2.75, -1.25}, {-36522.5, -36521.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(DateTimeToLinear(c.stored), c.linear) << c.stored;
    EXPECT_DOUBLE_EQ(LinearToDateTime(c.linear), c.stored) << c.linear;
  }
  // 1899-12-30 12:00 written with a minus sign is the same moment.
  EXPECT_DOUBLE_EQ(DateTimeToLinear(-0.5), 0.5);
  EXPECT_EQ(LinearToDateTime(-1e-17), 0);
  EXPECT_EQ(LinearToDateTime(-1.4e-16), 0);
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(LinearToDateTime(-1 - 4e-16))),
            "1899-12-29 00:00:00.000");
  // A time that rounds up to midnight gives the next day on either side of 0.
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(-1.9999999999)), "1899-12-30 00:00:00.000");
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(-0.9999999999)), "1899-12-31 00:00:00.000");
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(0.9999999999)), "1899-12-31 00:00:00.000");
}

}  // namespace
}  // namespace vt
