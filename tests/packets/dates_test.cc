// Dates on the wire and in JSON are UTC; in the program they are local time.
// Run in every zone of the shared table, pinned, so that no conversion fault
// hides behind UTC.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "packets/packet_json.h"
#include "packets/raw_packet.h"
#include "platform/date_time.h"
#include "platform/time_zone.h"
#include "tests/platform/zone_cases.h"
#include "tests/packets/test_util.h"

namespace vt {
namespace {

using testing_util::Civil;
using testing_util::IsTimeOfDay;
using testing_util::RawOf;
using testing_util::Way;
using testing_util::Zone;
using testing_util::Zones;

std::string Iso(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

std::string IsoTime(const CivilTime& t) { return Iso(t).substr(11); }

double WireValueOf(double local) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  raw->PutVar(Variant::FromDate(local));
  EXPECT_EQ(raw->Pos(), 9);
  EXPECT_EQ(raw->RawData()[0], svDate);
  double on_wire;
  std::memcpy(&on_wire, raw->RawData() + 1, 8);
  return on_wire;
}

double ReadWireValue(double utc) {
  std::vector<uint8_t> bytes(9, svDate);
  std::memcpy(bytes.data() + 1, &utc, 8);
  Variant v;
  RawOf(bytes)->GetAsVar(v);
  EXPECT_EQ(v.Type(), kVarDate);
  return v.RawDouble();
}

TEST(PacketDatesTest, BinaryDatesTravelInUtc) {
  for (const Zone& zone : Zones()) {
    ScopedTimeZone pin(zone.PinName());
    for (const auto& c : zone.cases) {
      SCOPED_TRACE(std::string(zone.tz) + ", " + c.what);
      const double local = EncodeDateTime(c.local);
      const double utc = EncodeDateTime(c.utc);
      if (local == 0) {  // 0 is "no date" and stays 0 both ways
        EXPECT_EQ(WireValueOf(0), 0);
        EXPECT_EQ(ReadWireValue(0), 0);
        continue;
      }
      if (c.way != Way::kToLocal) {
        EXPECT_EQ(Civil(DecodeDateTime(WireValueOf(local))), Civil(c.utc));
      }
      if (c.way != Way::kToUtc) {
        EXPECT_EQ(Civil(DecodeDateTime(ReadWireValue(utc))), Civil(c.local));
      }
    }
  }
}

TEST(PacketDatesTest, JsonTextIsUtc) {
  for (const Zone& zone : Zones()) {
    ScopedTimeZone pin(zone.PinName());
    for (const auto& c : zone.cases) {
      SCOPED_TRACE(std::string(zone.tz) + ", " + c.what);
      const double local = EncodeDateTime(c.local);
      if (c.way != Way::kToLocal) {
        EXPECT_EQ(TCustomConverter::FixedDateTimeToISOStr(local),
                  IsTimeOfDay(c.local) ? IsoTime(c.utc) : Iso(c.utc));
      }
      // A time of day read back lands on 1899-12-30 in UTC, which is
      // another day locally wherever the conversion crosses midnight.
      if (c.way != Way::kToUtc && !IsTimeOfDay(c.local)) {
        EXPECT_EQ(Civil(DecodeDateTime(TCustomConverter::FixedISOStrToDateTime(Iso(c.utc)))),
                  Civil(c.local));
      }
    }
  }
}

// Where the conversion fails the date alone is written, never the local time
// passed off as UTC.
TEST(PacketDatesTest, JsonFallsBackToTheDateWhenTheConversionFails) {
  ScopedTimeZone behind(Zones()[2].PinName());  // three hours behind
  struct Case {
    CivilTime local;
    const char* text;
  } cases[] = {
      {{50, 6, 15, 12, 0}, "0050-06-15T00:00:00.000Z"},          // before year 100
      {{9999, 12, 31, 23, 0}, "9999-12-31T00:00:00.000Z"},       // UTC would be year 10000
      {{9999, 12, 31, 20, 59, 59}, "9999-12-31T23:59:59.000Z"},  // still converts
  };
  for (const auto& c : cases)
    EXPECT_EQ(TCustomConverter::FixedDateTimeToISOStr(EncodeDateTime(c.local)), c.text);
  ScopedTimeZone ahead(Zones()[1].PinName());  // five hours ahead
  EXPECT_EQ(TCustomConverter::FixedDateTimeToISOStr(EncodeDateTime({100, 1, 1, 3, 0})),
            "0099-12-31T22:00:00.000Z");
}

}  // namespace
}  // namespace vt
