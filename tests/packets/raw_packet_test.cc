/*
 * Exercises the binary packet encoding end to end. Variants and packets are written through raw
 * packets and read back, with the bytes compared through the hex helpers. The cases cover
 * minimized versus unminimized writing, which Variant kind each tag reads back as, and where
 * string and header forms switch width. They also cover float NaN bits, date and currency
 * conversion, rejection of truncated or hostile input, memory and nesting limits shared with JSON,
 * views that share bytes with their source, and buffer growth. A seeded random generator at the
 * end checks that minimized bytes decode and re-encode to the same bytes.
 */
#include "packets/raw_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "packets/packet.h"
#include "packets/packet_json.h"
#include "platform/clock.h"
#include "tests/packets/alloc_counter.h"
#include "platform/time_zone.h"
#include "tests/packets/test_util.h"

namespace vt {
namespace {

using testing_util::DecodeHex;
using testing_util::EncodeHex;
using testing_util::FromHex;
using testing_util::RawOf;
using testing_util::WrittenHex;

// Two plain values and a property packet named x holding 5; the next test relies on this exact
// encoding.
PacketPtr WorkedExample() {
  PacketPtr p = NewPacket();
  p->Put(1);
  p->Put("ab");
  PacketPtr x = NewPacket("x");
  x->Put(5);
  p->AppendPacket(x);
  return p;
}

// The expectations show the difference between the two modes. Minimized, 1 and 5 take 0C plus one
// byte. Unminimized, each takes 03 plus four little-endian bytes, so the message grows from 13 to
// 19 bytes.
TEST(RawPacketTest, WorkedExampleInBothModes) {
  EXPECT_EQ(EncodeHex(WorkedExample()->AsVariant(), true),
            "28 03 0C 01 26 02 61 62 27 01 78 0C 05");
  EXPECT_EQ(EncodeHex(WorkedExample()->AsVariant(), false),
            "28 03 03 01 00 00 00 26 02 61 62 27 01 78 03 05 00 00 00");
  // And back: the values with the kinds the encoding reads as.
  PacketPtr back = VarToPacket(DecodeHex("28 03 0C 01 26 02 61 62 27 01 78 0C 05"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetCount(), 3);
  // 1 was put as an integer but reads back as a Byte, because the kind comes from the minimized
  // tag 0C.
  EXPECT_EQ(back->GetVar(0).Type(), kVarByte);
  EXPECT_EQ(back->GetVar(1).ToString(), "ab");
  EXPECT_EQ(back->GetVar(1).Type(), kVarUString);
  EXPECT_EQ(back->GetPropValue("x").ToInt32(), 5);
}

// Each value must produce its shortest byte form. For example, 254 fits 0C FE but 255 needs 0D FF
// 00, and -126 fits 0A 82 while -127 falls back to a four-byte Integer. Zero doubles and zero
// currency collapse to 1F, and -1 of any width but int16 collapses to 20. Currency 15000 scaled by
// 10000 is written as the double 1.5, with the same bytes as the float 1.5.
TEST(RawPacketTest, ByteLevelCases) {
  struct Case {
    Variant v;
    std::string hex;
  } cases[] = {
      {Variant(0.0), "1F"},
      {Variant::FromCurrencyScaled(0), "1F"},
      {Variant(int16_t{-1}), "02 FF FF"},
      {Variant(-1), "20"},
      {Variant(int64_t{-1}), "20"},
      {Variant(int8_t{-1}), "20"},
      {Variant(false), "09 00"},
      {Variant(true), "09 01"},
      {Variant(int64_t{-1000}), "0F 18 FC FF FF FF FF FF FF"},
      {Variant(int64_t{100000}), "03 A0 86 01 00"},
      {Variant(255), "0D FF 00"},
      {Variant(254), "0C FE"},
      {Variant(-126), "0A 82"},
      {Variant(-127), "03 81 FF FF FF"},
      {Variant(uint16_t{65535}), "0D FF FF"},
      {Variant(65535), "03 FF FF 00 00"},
      {Variant(""), "21"},
      {Variant::FromAnsi(""), "21"},
      {Variant::FromOleStr(u""), "21"},
      {Variant::Null(), "01"},
      {Variant(), "00"},
      {Variant::FromUnknown(nullptr), "2A"},
      {Variant(1.5f), "04 00 00 00 00 00 00 F8 3F"},
      {Variant::FromCurrencyScaled(15000), "06 00 00 00 00 00 00 F8 3F"},
  };
  // The type name in the failure message shows which case mismatched.
  for (const Case& c : cases) EXPECT_EQ(EncodeHex(c.v), c.hex) << VarTypeName(c.v.Type());
}

// Several different string tags all read as kVarUString, while tag 11 keeps an ANSI kVarString. 0B
// with a zero length gives kVarUnknown.
TEST(RawPacketTest, ReadsAsKinds) {
  struct Case {
    std::string hex;
    uint16_t kind;
  } cases[] = {
      {"1F", kVarByte},
      {"20", kVarShortInt},
      {"21", kVarUString},
      {"26 01 41", kVarUString},
      {"08 01 00 00 00 41", kVarUString},
      {"11 01 00 00 00 41", kVarString},
      {"12 01 00 00 00 41", kVarUString},
      {"23", kVarNull},
      {"2A", kVarPacket},
      {"0B 00 00 00 00", kVarUnknown},
      {"0E 01 00 00 00", kVarLongWord},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHex(c.hex).Type(), c.kind) << c.hex;
  EXPECT_EQ(DecodeHex("21").ToString(), "");
  // AnsiView exposes the single byte read from the tag-11 string.
  EXPECT_EQ(DecodeHex("11 01 00 00 00 41").AnsiView(), "A");
  // An Unknown without object reads back as a new empty packet, not as null.
  PacketPtr p = VarToPacket(DecodeHex("2A"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Empty());
}

// The switch goes by byte count. 255 bytes get tag 26 with a one-byte length FF, and 256 bytes get
// tag 12 with the four-byte length 00 01 00 00.
TEST(RawPacketTest, ShortAndLongStringsSwitchAt256Bytes) {
  const std::string s255(255, 'a'), s256(256, 'a');
  EXPECT_EQ(EncodeHex(Variant(s255)).substr(0, 5), "26 FF");
  EXPECT_EQ(EncodeHex(Variant(s256)).substr(0, 14), "12 00 01 00 00");
  // Long UTF-16 and long ANSI strings keep their own tags, 08 and 11, rather than 12.
  EXPECT_EQ(EncodeHex(Variant::FromOleStr(std::u16string(256, u'a'))).substr(0, 2), "08");
  EXPECT_EQ(EncodeHex(Variant::FromAnsi(s256)).substr(0, 2), "11");
  // Multi-byte text counts in UTF-8 bytes: 128 x U+00E9 is 256 bytes.
  EXPECT_EQ(EncodeHex(Variant(std::u16string(128, u'\u00e9'))).substr(0, 2), "12");
  EXPECT_EQ(DecodeHex(EncodeHex(Variant(s256))).ToString(), s256);
  // A character outside the BMP is a surrogate pair in UTF-16, so this checks that pairs survive
  // writing and reading.
  EXPECT_EQ(DecodeHex(EncodeHex(Variant(u"\u00e9\U0001F600"))).ToU16String(), u"\u00e9\U0001F600");
}

// A 256-byte name or 256 values push the header to tag 22: a four-byte count, then a four-byte
// name length. The first expectation reads count 1, length 00 01 00 00, then 'n'; the second reads
// count 256 with an empty name. A short name with few values fits tag 29, as in 29 02 02 61 62:
// count 2, name length 2, then "ab".
TEST(RawPacketTest, PacketHeaders) {
  const std::string name256(256, 'n');
  PacketPtr typed = NewPacket(name256);
  typed->Put(7);
  const std::string hex = EncodeHex(typed->AsVariant());
  EXPECT_EQ(hex.substr(0, 29), "22 01 00 00 00 00 01 00 00 6E");

  PacketPtr many = NewPacket();
  for (int i = 0; i < 256; ++i) many->Put(1);
  EXPECT_EQ(EncodeHex(many->AsVariant()).substr(0, 29), "22 00 01 00 00 00 00 00 00 0C");

  PacketPtr small = NewPacket("ab");
  small->Put(1);
  small->Put(2);
  EXPECT_EQ(EncodeHex(small->AsVariant()), "29 02 02 61 62 0C 01 0C 02");

  // A property packet reads back as a plain packet with the same name and values.
  PacketPtr holder = NewPacket();
  holder->SetPropValue("p", Variant(3));
  PacketPtr back = VarToPacket(DecodeHex(EncodeHex(holder->AsVariant())));
  ASSERT_TRUE(back);
  PacketPtr prop = back->GetPacket(0);
  EXPECT_FALSE(prop->IsProperty());
  EXPECT_EQ(prop->GetTypeName(), "p");
  EXPECT_EQ(prop->GetAsInt(), 3);
}

// Type names are kept in place up to 16 bytes and on the heap beyond; each
// length survives writing, reading, copying and renaming.
TEST(RawPacketTest, TypeNamesOfEveryStoredLengthRoundTrip) {
  // The lengths straddle 8, 16 and 256, so each storage boundary and both header widths are hit.
  for (size_t len : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 255u, 256u, 1000u}) {
    std::string name;
    for (size_t i = 0; i < len; ++i) name += static_cast<char>('A' + i % 26);
    PacketPtr holder = NewPacket();
    holder->SetPropValue(name, Variant(static_cast<int32_t>(len)));
    PacketPtr back = VarToPacket(DecodeHex(EncodeHex(holder->AsVariant())));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(back->GetPacket(0)->GetTypeName(), name) << len;
    EXPECT_EQ(back->GetPropValue(name).ToInt32(), static_cast<int32_t>(len)) << len;
    PacketPtr copy = ClonePacket(back);
    // Dropping back leaves copy as the only owner, so the checks below show the clone holds its
    // own name bytes.
    back.reset();
    EXPECT_EQ(copy->GetProperties()->GetPropName(0), name) << len;
    // Renames to about half the length, for example 17 bytes to 9, so heap-held names can move
    // back into in-place storage.
    copy->GetProperties()->RenPropValue(name, name.substr(0, len / 2 + 1));
    EXPECT_EQ(copy->GetProperties()->GetPropName(0), name.substr(0, len / 2 + 1)) << len;
  }
}

// Two packets with different names form a property list. The array is therefore written with
// packet header 28 02 and reads back as a packet.
TEST(RawPacketTest, ArrayOfValuesFormingAPropertyListIsWrittenAsPacket) {
  Variant arr =
      Variant::ArrayOf({NewPacketOf("a", 1)->AsVariant(), NewPacketOf("b", 2)->AsVariant()});
  const std::string hex = EncodeHex(arr);
  EXPECT_EQ(hex.substr(0, 5), "28 02");
  EXPECT_EQ(DecodeHex(hex).Type(), kVarPacket);
  // The same names side by side are no property list: an array of values.
  Variant same =
      Variant::ArrayOf({NewPacketOf("a", 1)->AsVariant(), NewPacketOf("a", 2)->AsVariant()});
  // With duplicate names the array keeps its array tag 1D and reads back as an array of variants.
  EXPECT_EQ(EncodeHex(same).substr(0, 2), "1D");
  EXPECT_EQ(DecodeHex(EncodeHex(same)).Type(), kVarArray | kVarVariant);
}

// An integer array is a four-byte count followed by raw four-byte items: -1, 999 and 1999 appear
// as FF FF FF FF, E7 03 00 00 and CF 07 00 00. Booleans take two bytes each, with true as FF FF.
// String array items are tagged values, and the unset second item is written as 21, the
// empty-string tag.
TEST(RawPacketTest, ArraysRoundTrip) {
  Variant ints = Variant::MakeArray(kVarInteger, 3);
  for (int i = 0; i < 3; ++i) ints.MutableArray()->Set(i, Variant(i * 1000 - 1));
  EXPECT_EQ(EncodeHex(ints), "1C 03 00 00 00 FF FF FF FF E7 03 00 00 CF 07 00 00");
  Variant bools = Variant::MakeArray(kVarBoolean, 2);
  bools.MutableArray()->Set(1, Variant(true));
  EXPECT_EQ(EncodeHex(bools), "19 02 00 00 00 00 00 FF FF");
  Variant strs = Variant::MakeArray(kVarOleStr, 2);
  strs.MutableArray()->Set(0, Variant("x"));
  EXPECT_EQ(EncodeHex(strs), "1E 02 00 00 00 26 01 78 21");
  const Variant back = DecodeHex(EncodeHex(strs));
  EXPECT_EQ(back.Type(), kVarArray | kVarOleStr);
  EXPECT_EQ(back.Array()->Get(0).ToString(), "x");
  // Every numeric element kind must survive the trip. A 7 stored into a Boolean array becomes
  // true, which converts back to -1.
  for (uint16_t elem : {kVarSmallint, kVarInteger, kVarSingle, kVarDouble, kVarDate, kVarBoolean,
                        kVarShortInt, kVarByte, kVarWord, kVarLongWord, kVarInt64, kVarUInt64}) {
    Variant a = Variant::MakeArray(elem, 2);
    a.MutableArray()->Set(0, Variant(7));
    const Variant b = DecodeHex(EncodeHex(a));
    EXPECT_EQ(b.Type(), kVarArray | elem);
    EXPECT_EQ(b.Array()->Get(0).ToInt32(), elem == kVarBoolean ? -1 : 7);
  }
}

// The hardware's float conversions keep a NaN's sign and payload but quiet a
// signalling NaN; the peer sees the double the float widens to.
TEST(RawPacketTest, SingleNaNsKeepSignPayloadAndSignallingBit) {
  struct Case {
    uint32_t single;
    uint64_t wire;
  } cases[] = {
      {0x7FC00000, 0x7FF8000000000000},                                    // the usual quiet NaN
      {0xFFC00000, 0xFFF8000000000000},                                    // negative
      {0x7FC00001, 0x7FF8000020000000},                                    // with a payload
      {0xFFFFFFFF, 0xFFFFFFFFE0000000}, {0x7F800001, 0x7FF0000020000000},  // signalling
      {0xFFA00000, 0xFFF4000000000000},                                    // negative, signalling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.single);
    float f;
    std::memcpy(&f, &c.single, 4);
    RefPtr<IRawPacket> raw = NewRawPacket(0, true);
    raw->PutVar(Variant(f));
    // Nine bytes: the tag, then the eight-byte double the float widened to.
    ASSERT_EQ(raw->Pos(), 9);
    EXPECT_EQ(raw->RawData()[0], svSingle);
    uint64_t wire;
    std::memcpy(&wire, raw->RawData() + 1, 8);
    EXPECT_EQ(wire, c.wire);
    // Rewinds so that the same buffer is read back.
    raw->Reset();
    const Variant back = raw->GetAsVar();
    ASSERT_EQ(back.Type(), kVarSingle);
    // RawU32 compares bits, so each NaN must return exactly, including its sign, its payload and
    // whether it signals.
    EXPECT_EQ(back.RawU32(), c.single);
  }
  // A peer's double NaN whose payload lies below a float's bits stays a NaN.
  std::vector<uint8_t> bytes = {svSingle, 1, 0, 0, 0, 0, 0, 0xF0, 0xFF};
  Variant v;
  RawOf(bytes)->GetAsVar(v);
  EXPECT_EQ(v.RawU32(), 0xFFC00000u);
}

TEST(RawPacketTest, SingleSurvivesBitForBitAndDatesConvertOnlyAlone) {
  // The values are the most negative float, a subnormal and infinity. memcmp tests bit patterns
  // rather than numeric equality.
  for (float f : {0.1f, -3.4e38f, 1e-45f, std::numeric_limits<float>::infinity()}) {
    const Variant back = DecodeHex(EncodeHex(Variant(f)));
    ASSERT_EQ(back.Type(), kVarSingle);
    const float g = back.RawSingle();
    EXPECT_EQ(std::memcmp(&f, &g, 4), 0);
  }
  const double when = 45000.25;  // a local date-time
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  raw->PutVar(Variant::FromDate(when));
  double on_wire;
  std::memcpy(&on_wire, raw->RawData() + 1, 8);
  // A lone date goes out converted by LocalToUtc and is converted back when read. Since that
  // conversion need not be exact, only nearness is checked.
  EXPECT_DOUBLE_EQ(on_wire, LocalToUtc(when));
  raw->Reset();
  EXPECT_NEAR(raw->GetAsVar().RawDouble(), when, 1e-9);
  EXPECT_EQ(EncodeHex(Variant::FromDate(0)), "07 00 00 00 00 00 00 00 00");

  Variant dates = Variant::MakeArray(kVarDate, 1);
  dates.MutableArray()->Set(0, Variant::FromDate(when));
  RefPtr<IRawPacket> raw2 = NewRawPacket(0, true);
  raw2->PutVar(dates);
  // An array is the tag, a four-byte count, then items, so the first date starts at offset 5.
  // Inside an array the date is written without conversion.
  std::memcpy(&on_wire, raw2->RawData() + 5, 8);
  EXPECT_EQ(on_wire, when);
}

TEST(RawPacketTest, CurrencyTravelsAsDoubleAndRoundsHalfToEven) {
  // Half units of 1/10000 round to even.
  for (auto [units, want] : {std::pair{2.5, 2}, std::pair{3.5, 4}, std::pair{-2.5, -2}}) {
    // The assert makes sure the double really sits halfway between two units. 2.5/10000 must then
    // decode to 2 units, 3.5/10000 to 4, and -2.5/10000 to -2.
    const double d = units / 10000;
    ASSERT_EQ(d * 10000, units);
    const std::string hex = "06 " + testing_util::Hex(reinterpret_cast<const uint8_t*>(&d), 8);
    // RawI64 is the currency's scaled integer, in units of 1/10000.
    EXPECT_EQ(DecodeHex(hex).RawI64(), want) << units;
  }
  // 123456789 scaled units must come back as the same integer after travelling as a double.
  const Variant c = DecodeHex(EncodeHex(Variant::FromCurrencyScaled(123456789)));
  EXPECT_EQ(c.Type(), kVarCurrency);
  EXPECT_EQ(c.RawI64(), 123456789);
}

TEST(RawPacketTest, LengthPrefixedStringBeyondTheDataReadsEmpty) {
  // The length 16 (10 00 00 00) exceeds the two bytes left, so the result is empty. The four
  // length bytes stay consumed, leaving the position at 4. A length of -1 (FF FF FF FF) is handled
  // the same way.
  RefPtr<IRawPacket> raw = RawOf(FromHex("10 00 00 00 41 42"));
  EXPECT_EQ(raw->GetAsStr(), "");
  EXPECT_EQ(raw->Pos(), 4);
  RefPtr<IRawPacket> neg = RawOf(FromHex("FF FF FF FF 41"));
  EXPECT_EQ(neg->GetAsStr(), "");
  EXPECT_EQ(neg->Pos(), 4);
}

TEST(RawPacketTest, HostileInputFailsCleanly) {
  // Each input must raise EPacketError with the single fixed message, never return a value.
  const char* bad[] = {
      "",                               // nothing
      "2B",                             // tag 43
      "FF",                             // tag 255
      "03 01 00",                       // truncated Integer
      "1C FF FF FF FF",                 // negative array count
      "1C 10 00 00 00 01 02",           // array count beyond the data
      "1D FF FF FF 7F",                 // variant array count beyond the data
      "22 FF FF FF FF 00 00 00 00",     // negative packet count
      "22 05 00 00 00 00 00 00 00 1F",  // packet count beyond the data
      "28 03 1F 1F",                    // fewer values than counted
      "27 05 41",                       // short name beyond the data
      "0B 05 00 00 00 01",              // raw packet beyond the data
      "06 00 00 00 00 00 00 F0 7F",     // Currency of infinity
  };
  for (const char* hex : bad) {
    RefPtr<IRawPacket> raw = RawOf(FromHex(hex));
    Variant v;
    try {
      raw->GetAsVar(v);
      // Reaching this line means GetAsVar returned normally for bad input.
      ADD_FAILURE() << "accepted " << hex;
    } catch (const EPacketError& e) {
      EXPECT_STREQ(e.what(), "Error Reading Packet Data") << hex;
    }
  }
}

// Headers claiming the rest of the message at every level: before the reader
// tied claims to the bytes, each level reserved room for all of them again
// (255 levels of a 16 KB message held about 65 MB).
std::vector<uint8_t> ClaimingEverything(size_t size, std::vector<std::vector<uint8_t>> forms) {
  std::vector<uint8_t> bytes;
  for (size_t level = 0; level < 255; ++level) {
    const std::vector<uint8_t>& form = forms[level % forms.size()];
    bytes.insert(bytes.end(), form.begin(), form.end());
    // Each count claims every byte after its own header. For a 16384-byte message starting with a
    // one-byte array tag, after is 5 and the count is 16379. Packet headers add four bytes for the
    // empty name before the count is figured.
    const size_t after = bytes.size() + 4 + (form[0] == svIPacket ? 4 : 0);
    const int32_t count = static_cast<int32_t>(size - after);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(count >> (8 * i)));
    if (form[0] == svIPacket) bytes.insert(bytes.end(), {0, 0, 0, 0});  // no name
  }
  bytes.resize(size, 0);  // Empty values, one byte each
  return bytes;
}

TEST(RawPacketTest, ClaimedCountsCostNoMoreMemoryThanTheBytes) {
  // Peak memory can only be measured when the allocation counter is hooked into this build.
  if (!testing_util::AllocCounterWorks()) GTEST_SKIP() << "no allocation counter here";
  constexpr size_t kSize = 16384;
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> forms;
  } cases[] = {
      {"arrays of values", {{svVariantArray}}},
      {"string arrays", {{svStringArray}}},
      {"packets", {{svIPacket}}},
      {"packets and arrays", {{svIPacket}, {svVariantArray}}},
      {"arrays around a ShortInt array", {{svVariantArray}, {svShortIntArray}}},
  };
  for (const auto& c : cases) {
    RefPtr<IRawPacket> raw = RawOf(ClaimingEverything(kSize, c.forms));
    Variant v;
    int64_t peak;
    {
      // Only allocations made while reading are counted, and the peak is taken before the counter
      // leaves scope.
      testing_util::AllocPeak counter;
      try {
        raw->GetAsVar(v);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const EPacketError& e) {
        EXPECT_STREQ(e.what(), "Error Reading Packet Data") << c.name;
      }
      peak = counter.Peak();
    }
    // A value takes 16 bytes and at least one byte of input; what arrived
    // may be held twice while an array without room grows.
    EXPECT_LT(peak, static_cast<int64_t>(64 * kSize + (1 << 20))) << c.name;
  }
}

TEST(RawPacketTest, NestingIsLimited) {
  // Chains of one-value packets; the headers are taken in turn from `forms`
  // (properties are read on their own path, so each form is tried).
  enum Form { kNoName, kProperty };
  // levels-1 headers each wrap one value, and last_tag supplies the innermost value, so levels
  // counts every value on the path. For example, 3 gives two headers and the last value. A svByte
  // tag needs its data byte 7.
  auto nested = [](int levels, std::vector<Form> forms, uint8_t last_tag) {
    std::vector<uint8_t> bytes;
    for (int i = 1; i < levels; ++i) {
      if (forms[i % forms.size()] == kNoName) {
        bytes.insert(bytes.end(), {svIPacketSmallNoName, 1});
      } else {
        bytes.insert(bytes.end(), {svIPacketShortProp, 1, 'x'});
      }
    }
    bytes.push_back(last_tag);
    if (last_tag == svByte) bytes.push_back(7);
    return bytes;
  };
  Variant v;
  for (const auto& forms :
       std::vector<std::vector<Form>>{{kNoName}, {kProperty}, {kNoName, kProperty}}) {
    for (uint8_t last : {svIPacketEmpty, svByte}) {
      // Exactly kMaxPacketNesting levels must read, and one more must throw, both with an empty
      // packet and with a byte as the innermost value.
      RefPtr<IRawPacket> ok = RawOf(nested(kMaxPacketNesting, forms, last));
      EXPECT_NO_THROW(ok->GetAsVar(v)) << forms.size() << " " << int{last};
      RefPtr<IRawPacket> deep = RawOf(nested(kMaxPacketNesting + 1, forms, last));
      EXPECT_THROW(deep->GetAsVar(v), EPacketError) << forms.size() << " " << int{last};
    }
  }
  // Arrays count as levels too.
  std::vector<uint8_t> arrays;
  for (int i = 0; i < 100000; ++i) {
    // Each five-byte group is a variant array holding one value, so 100000 of them nest far past
    // the limit.
    for (uint8_t b : {0x1D, 0x01, 0x00, 0x00, 0x00}) arrays.push_back(b);
  }
  RefPtr<IRawPacket> deep_arrays = RawOf(arrays);
  EXPECT_THROW(deep_arrays->GetAsVar(v), EPacketError);
}

// Writing recurses per level: a packet that contains itself (directly, or
// as the value of its own property) fails with an error instead of running
// out of stack, and deep but finite chains are still written.
TEST(RawPacketTest, WriterNestingIsLimited) {
  for (bool as_property : {false, true}) {
    PacketPtr p = as_property ? NewPacket("loop") : NewPacket();
    // The packet now holds a value referring to itself, an endless nesting the writer must refuse.
    p->PutVar(PacketAsUnknown(p.get()));
    RefPtr<IRawPacket> raw = NewRawPacket(0, true);
    EXPECT_THROW(raw->PutVar(p->AsVariant()), Exception) << as_property;
    p->Clear();  // breaks the cycle so that the packet is freed
  }
  // What a reader would refuse is not written either.
  PacketPtr chain = NewPacketOf("x", 1);
  // 2000 wraps around the first packet make 2001 levels. The names alternate between x and empty,
  // so both header forms count toward the limit.
  for (int i = 0; i < 2000; ++i)
    chain = NewPacketOf(i % 2 ? "x" : "", PacketAsUnknown(chain.get()));
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  try {
    raw->PutVar(chain->AsVariant());
    ADD_FAILURE() << "wrote 2001 levels";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Packet nesting too deep to write");
  }
}

// One limit for both readers and both writers, counted alike: values
// inside packets and arrays, the outermost value being level 1. Each shape
// lies exactly at the limit; one more array around it is past it.
TEST(RawPacketTest, NestingLimitIsTheSameThroughBinaryAndJson) {
  const std::string at_limit[] = {
      std::string(256, '[') + std::string(256, ']'),                       // empty innermost
      std::string(255, '[') + "1" + std::string(255, ']'),                 // a scalar inside
      std::string(254, '[') + R"({"a":1})" + std::string(254, ']'),        // a property
      std::string(253, '[') + R"({"a":1,"b":2})" + std::string(253, ']'),  // a property list
  };
  for (const std::string& text : at_limit) {
    // A 20-character slice near where the four shapes differ labels each failure.
    const std::string shape = text.substr(250, 20);
    PacketPtr p;
    // At the limit every stage must pass: JSON in, binary out and back, then JSON out and in
    // again.
    ASSERT_NO_THROW(p = PacketFromJSON(text)) << shape;
    RefPtr<IRawPacket> raw = NewRawPacket(0, true);
    ASSERT_NO_THROW(raw->PutVar(p->AsVariant())) << shape;
    raw->Reset();
    Variant back;
    EXPECT_NO_THROW(back = raw->GetAsVar()) << shape;
    std::string json;
    EXPECT_NO_THROW(json = PacketAsJSON(VarToPacket(back))) << shape;
    EXPECT_NO_THROW(PacketFromJSON(json)) << shape;

    // One past: the same with one more level around it.
    try {
      // One more bracket around the text is refused by the JSON reader with its generic error.
      PacketFromJSON("[" + text + "]");
      ADD_FAILURE() << shape << ": JSON one past the limit read";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid JSON string.") << shape;
    }
    // Wrapping p in one more packet adds the level both writers must refuse with the same message.
    PacketPtr deeper = NewPacket();
    deeper->PutVar(p->AsVariant());
    for (bool as_json : {false, true}) {
      try {
        if (as_json) {
          PacketAsJSON(deeper);
        } else {
          NewRawPacket(0, true)->PutVar(deeper->AsVariant());
        }
        ADD_FAILURE() << shape << ": wrote one past the limit, json " << as_json;
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Packet nesting too deep to write") << shape;
      }
    }
    // A one-value unnamed header, count 1, placed before the at-limit bytes adds exactly one level
    // for the binary reader.
    std::vector<uint8_t> bytes = {svIPacketSmallNoName, 1};
    const std::vector<uint8_t> inner(raw->RawData(), raw->RawData() + raw->Pos());
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    try {
      RawOf(bytes)->GetAsVar();
      ADD_FAILURE() << shape << ": binary one past the limit read";
    } catch (const EPacketError& e) {
      EXPECT_STREQ(e.what(), "Error Reading Packet Data") << shape;
    }
  }
}

// A string array holding other values reads them as their text. Nested
// through packets, each level would quote (and so double) the text of the
// level inside; such growth is refused instead of running for ages.
TEST(RawPacketTest, StringArrayElementsBecomeTextWithinBounds) {
  Variant v;
  // The array has two items: the short string "ab" and a property x holding byte 5. The second
  // must turn into non-empty OleStr text.
  RefPtr<IRawPacket> plain = RawOf(
      {svStringArray, 2, 0, 0, 0, svShortStr, 2, 'a', 'b', svIPacketShortProp, 1, 'x', svByte, 5});
  ASSERT_NO_THROW(plain->GetAsVar(v));
  const VarArray* a = v.Array();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Count(), 2u);
  EXPECT_EQ(a->Items()[0].ToU16String(), u"ab");
  EXPECT_EQ(a->Items()[1].Type(), kVarOleStr);
  EXPECT_FALSE(a->Items()[1].ToU16String().empty());

  std::vector<uint8_t> nested;
  // 60 levels, each a one-element string array around a one-value packet, enclose a four-character
  // string of quotes and backslashes. Doubling per level would reach about 4 × 2^60 characters, so
  // reading must throw instead.
  for (int level = 0; level < 60; ++level) {
    nested.insert(nested.end(), {svStringArray, 1, 0, 0, 0, svIPacketSmallNoName, 1});
  }
  nested.insert(nested.end(), {svShortStr, 4, '"', '\\', '"', '\\'});
  RefPtr<IRawPacket> hostile = RawOf(nested);
  EXPECT_THROW(hostile->GetAsVar(v), EPacketError);
}

TEST(RawPacketTest, EveryTruncationOfAValidMessageFailsOrReadsFewerBytes) {
  // An int64 above 32 bits, a string, an int array and a property make the cut points land inside
  // many different value forms.
  PacketPtr p = NewPacket("msg");
  p->Put(int64_t{1} << 40);
  p->Put("text");
  p->Put(std::vector<int32_t>{1, 2, 3});
  p->SetPropValue("nested", Variant(2.5));
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  raw->PutVar(p->AsVariant());
  const std::vector<uint8_t> all = testing_util::Written(raw);
  // Every prefix, from zero bytes up to one byte short, must throw; the complete message is not
  // part of the loop.
  for (size_t n = 0; n < all.size(); ++n) {
    RefPtr<IRawPacket> cut =
        RawOf(std::vector<uint8_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(n)));
    Variant v;
    EXPECT_THROW(cut->GetAsVar(v), EPacketError) << n;
  }
}

TEST(RawPacketTest, RawPacketValueRoundTrips) {
  // An unminimized raw packet holding one Integer. Wrapped as an Unknown, it is written as 0B, the
  // four-byte length 4, then 04 03 02 01, the little-endian form of 0x01020304.
  RefPtr<IRawPacket> inner = NewRawPacket(0, false);
  inner->PutInt(0x01020304);
  Variant v = RawPacketAsUnknown(inner.get());
  const std::string hex = EncodeHex(v);
  EXPECT_EQ(hex, "0B 04 00 00 00 04 03 02 01");
  const Variant back = DecodeHex(hex);
  IRawPacket* r = RawPacketOfValue(back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->get_Size(), 4);
  EXPECT_EQ(r->GetAsInt(), 0x01020304);
  // A zero-length raw packet reads back with no interface, whereas tag 2A gives an empty packet.
  EXPECT_EQ(DecodeHex("0B 00 00 00 00").Intf(), nullptr);
}

TEST(RawPacketTest, UnwritableValuesFailAfterTheirTag) {
  // A currency array cannot be written, and the message carries the variant's full type code.
  Variant money = Variant::MakeArray(kVarCurrency, 1);
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  try {
    raw->PutVar(money);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Writing unsupported variant type ($2006)!");
  }
  // The tag byte 23 is already in the stream when the value fails, so it remains written.
  EXPECT_EQ(WrittenHex(raw), "23");
  Variant target(5);
  RefPtr<IRawPacket> raw2 = NewRawPacket(0, true);
  // A by-reference variant is refused as well.
  EXPECT_THROW(raw2->PutVar(Variant::ByRef(&target)), Exception);
}

TEST(RawPacketTest, PutConstsWritesAnUntaggedSequence) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  Variant v(7);
  // The values are written as untagged fields: 1 as four bytes, true as 01, 'A' as 41, 1.5 as
  // eight bytes, and "hi" as a four-byte length 2 plus its bytes. Only the Variant 7 carries its
  // own tag, 0C 07. The UTF-16 é goes out as UTF-8 C3 A9 after length 2, and currency 20000 goes
  // out as the double 2.0.
  raw->PutConsts({VarRec(1), VarRec(true), VarRec('A'), VarRec(1.5), VarRec("hi"), VarRec(v),
                  VarRec(int64_t{2}), VarRec(std::u16string_view(u"\u00e9")),
                  VarRec::Currency(20000)});
  EXPECT_EQ(WrittenHex(raw),
            "01 00 00 00 01 41 00 00 00 00 00 00 F8 3F 02 00 00 00 68 69 0C 07 02 00 00 00 00 00 "
            "00 00 02 00 00 00 "
            "C3 A9 00 00 00 00 00 00 00 40");
  RefPtr<IRawPacket> inner = NewRawPacket(0, false);
  inner->PutByte(9);
  RefPtr<IRawPacket> raw2 = NewRawPacket(0, true);
  raw2->PutConsts({VarRec(inner), VarRec(NewPacket()), VarRec(static_cast<IInterface*>(nullptr))});
  EXPECT_EQ(WrittenHex(raw2), "09 28 00");
  int x = 0;
  try {
    // A bare pointer argument is refused with an Exception.
    raw2->PutConsts({VarRec(static_cast<const void*>(&x))});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported argument passed to DataStreamWriter.PutConsts ($5)");
  }
}

TEST(RawPacketTest, ViewsShareBytesReadOnlyAndStayValid) {
  // The source holds the ten bytes 0 to 9. After one byte is read, a four-byte view starts at
  // offset 1, and the source advances to position 5.
  RefPtr<IRawPacket> src = NewRawPacket(0, false);
  for (uint8_t i = 0; i < 10; ++i) src->PutByte(i);
  src->Reset();
  src->GetAsByte();
  RefPtr<IRawPacket> view = src->GetAsPacketClone(4);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->get_Size(), 4);
  EXPECT_EQ(src->Pos(), 5);
  // The view points into the source's own buffer rather than a copy, yet it refuses writes.
  EXPECT_EQ(view->RawData(), src->RawData() + 1);
  EXPECT_EQ(view->GetAsByte(), 1);
  try {
    view->PutByte(1);
    FAIL();
  } catch (const EPacketError& e) {
    EXPECT_STREQ(e.what(), "Can't write to read-only packet stream");
  }
  // The source is rewritten and grown; the view keeps its bytes.
  src->Reset();
  for (int i = 0; i < 100000; ++i) src->PutByte(0xEE);
  view->Reset();
  EXPECT_EQ(view->GetAsLongWord(), 0x04030201u);
  // Larger than what is left: all that is left, position at the end.
  src->get_AsStream()->SetPosition(99990);
  RefPtr<IRawPacket> rest = src->GetAsPacketClone(1000);
  EXPECT_EQ(rest->get_Size(), 10);
  EXPECT_TRUE(src->Eof());
  EXPECT_FALSE(src->GetAsPacketClone(0));
}

// A no-shrink buffer reused for the next message (the message channel's
// receive buffer) while views of the last one are still held: every way of
// refilling it leaves the views their bytes.
TEST(RawPacketTest, ViewsKeepTheirBytesWhenTheSourceIsRefilled) {
  const std::string fresh = "XXXX";
  const struct {
    const char* name;
    void (*refill)(const RefPtr<IRawPacket>& source, const std::string& bytes);
  } ways[] = {
      {"ReadFromStream",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         MemStream in;
         in.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
         in.SetPosition(0);
         source->ReadFromStream(in, static_cast<int>(bytes.size()));
       }},
      {"ReadToPacket",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         // Copies the bytes into source through another raw packet's ReadToPacket.
         RawOf(std::vector<uint8_t>(bytes.begin(), bytes.end()))
             ->ReadToPacket(source, false, static_cast<int>(bytes.size()));
       }},
      {"PutBuff",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         source->Reset();
         source->PutBuff(bytes.data(), static_cast<int>(bytes.size()));
       }},
      {"set_Size, then PutByte",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         source->set_Size(static_cast<int64_t>(bytes.size()));
         source->Reset();
         for (char c : bytes) source->PutByte(static_cast<uint8_t>(c));
       }},
      {"Clear, then PutBuff",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         source->Clear();
         source->PutBuff(bytes.data(), static_cast<int>(bytes.size()));
       }},
      {"DecompressData",
       [](const RefPtr<IRawPacket>& source, const std::string& bytes) {
         RefPtr<IRawPacket> block = NewRawPacket(0, false);
         // Compresses the bytes into block, copies the compressed bytes into source, then
         // decompresses source in place, replacing its content.
         block->PutCompressed(bytes.data(), static_cast<int>(bytes.size()), dcSnappy);
         source->Reset();
         source->PutBuff(block->RawData(), static_cast<int>(block->Pos()));
         source->Reset();
         source->DecompressData(dcSnappy);
       }},
  };
  for (const auto& way : ways) {
    RefPtr<IRawPacket> source = NewRawPacket(0, false);
    // NoShrink keeps the buffer's capacity when its size drops, so each refill can land in the
    // same memory the view looked at.
    source->NoShrink();
    // Fills with 100 'A' bytes and takes a four-byte view. After the refill with "XXXX", the view
    // must still see AAAA while the source sees XXXX.
    way.refill(source, std::string(100, 'A'));
    source->Reset();
    RefPtr<IRawPacket> view = source->GetAsPacketClone(4);
    ASSERT_TRUE(view) << way.name;
    way.refill(source, fresh);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->RawData()), 4), "AAAA") << way.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(source->RawData()), 4), fresh) << way.name;
  }
}

// A view refuses to be read into, and then still claims only its own bytes:
// writing it out copies those and nothing past them.
TEST(RawPacketTest, RefusedReadIntoAViewLeavesItsSize) {
  RefPtr<IRawPacket> source = RawOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  RefPtr<IRawPacket> view = source->GetAsPacketClone(4);
  RefPtr<IRawPacket> big = RawOf(std::vector<uint8_t>(100000, 0xEE));
  try {
    // Reading 100000 bytes into the view must throw, and afterwards the view's size must still be
    // 4.
    big->ReadToPacket(view, false, 100000);
    ADD_FAILURE() << "read into a view";
  } catch (const EPacketError& e) {
    EXPECT_STREQ(e.what(), "Can't write to read-only packet stream");
  }
  EXPECT_EQ(view->get_Size(), 4);
  const char* sizes[] = {"as made", "after set_Size(100000)"};
  for (const char* when : sizes) {
    RefPtr<IRawPacket> out = NewRawPacket(0, false);
    out->PutPacket(view, true);
    EXPECT_EQ(WrittenHex(out), "04 00 00 00 01 02 03 04") << when;
    // set_Size on a view changes only the recorded size, so the next PutPacket still copies only
    // its four bytes behind a four-byte length.
    view->set_Size(100000);  // a view only records it
  }
}

TEST(RawPacketTest, BufferGrowsInSteps) {
  // The expectations show the growth steps: capacity 32 after the first byte, multiples of 512
  // past about 1 KB, and multiples of 8192 past about 6 KB. Shrinking to 100 drops capacity to
  // 128, but after StopShrinking capacity is kept when the size drops from 5000 to 10.
  auto* stream = new TPacketMemoryStream;
  RefPtr<IDataStreamWriter> w(new TDataStreamWriter(stream, true, false));
  w->PutByte(1);
  EXPECT_EQ(stream->Capacity(), 32);
  for (int i = 0; i < 1100; ++i) w->PutByte(1);
  EXPECT_EQ(stream->Capacity() % 512, 0);
  for (int i = 0; i < 5000; ++i) w->PutByte(1);
  EXPECT_EQ(stream->Capacity() % 8192, 0);
  stream->SetSize(100);
  EXPECT_EQ(stream->Capacity(), 128);
  stream->StopShrinking();
  stream->SetSize(5000);
  const int64_t cap = stream->Capacity();
  stream->SetSize(10);
  EXPECT_EQ(stream->Capacity(), cap);
}

TEST(RawPacketTest, RawBytesReading) {
  RefPtr<IRawPacket> src = RawOf(FromHex("03 00 00 00 AA BB CC DD"));
  // With true, a four-byte length (3) is read, then that many bytes. With false, whatever remains
  // is taken, here just DD. At the end null is returned, and a length larger than the data throws.
  RefPtr<IRawPacket> part = src->GetAsRawPacket(true, 0);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->get_Size(), 3);
  EXPECT_EQ(part->RawData()[2], 0xCC);
  RefPtr<IRawPacket> rest = src->GetAsRawPacket(false, 0);
  EXPECT_EQ(rest->get_Size(), 1);
  EXPECT_FALSE(src->GetAsRawPacket(false, 0));
  RefPtr<IRawPacket> bad = RawOf(FromHex("09 00 00 00 AA"));
  EXPECT_THROW(bad->GetAsRawPacket(true, 0), EPacketError);

  RefPtr<IRawPacket> target = NewRawPacket(1, false);
  RefPtr<IRawPacket> src2 = RawOf(FromHex("AA BB CC"));
  // Copies two bytes into target, sets its size to 2, and leaves its position at 0.
  src2->ReadToPacket(target, false, 2);
  EXPECT_EQ(target->Pos(), 0);
  EXPECT_EQ(target->get_Size(), 2);
  EXPECT_EQ(target->RawData()[1], 0xBB);

  // PutPacket: the position counts, or the size when the position is 0.
  RefPtr<IRawPacket> out = NewRawPacket(0, false);
  // src2 is at position 2 after the read, so two bytes go out behind length 02 00 00 00. The null
  // packet adds only a zero length.
  out->PutPacket(src2, true);
  out->PutPacket(RefPtr<IRawPacket>(), true);
  EXPECT_EQ(WrittenHex(out), "02 00 00 00 AA BB 00 00 00 00");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Random packets of every kind a minimizing writer emits: decoding and
// writing again gives the same bytes.
class PacketGen {
 public:
  explicit PacketGen(uint32_t seed) : state_(seed) {}

  // A xorshift step with shifts 13, 17 and 5. A zero state stays zero forever, so the seed must be
  // non-zero.
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Returns 0 to n-1 for positive n.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

  std::string Text() {
    static const char* kPieces[] = {"a", "xyz", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                    " ", "\"",  "0"};
    std::string s;
    // One time in four the text has 200 pieces, each at least one byte, so it often exceeds 255
    // bytes and reaches the long string forms. Otherwise it has 0 to 5 pieces. The pieces include
    // 2-, 3- and 4-byte UTF-8 and a quote.
    const int n = Below(4) == 0 ? 200 : Below(6);
    for (int i = 0; i < n; ++i) s += kPieces[Below(8)];
    return s;
  }

  Variant Value(int depth) {
    // Past depth 3 only cases 0 to 18 are drawn, which excludes variant arrays and nested packets
    // so the recursion ends. Below that, draws of 19, 20 and 21 nest, two of them through the
    // default case.
    switch (Below(depth > 3 ? 19 : 22)) {
      case 0:
        // An arithmetic shift of 0 to 30 spreads magnitudes, so small, mid-sized and full-width
        // integers all occur.
        return Variant(static_cast<int32_t>(Next()) >> Below(31));
      case 1:
        return Variant(static_cast<int64_t>((static_cast<uint64_t>(Next()) << 32) | Next()) >>
                       Below(63));
      case 2:
        return Variant(static_cast<uint16_t>(Next()));
      case 3:
        return Variant(static_cast<int16_t>(Next()));
      case 4:
        return Variant(static_cast<uint8_t>(Next()));
      case 5:
        return Variant(static_cast<int8_t>(Next()));
      case 6:
        return Variant(Next());
      case 7:
        return Variant((static_cast<uint64_t>(Next()) << 32) | Next());
      case 8:
        // Dividing by the powers of two 1024 and 8 gives fractional values without rounding in the
        // division.
        return Variant(static_cast<double>(static_cast<int32_t>(Next())) / 1024.0);
      case 9:
        return Variant(static_cast<float>(static_cast<int32_t>(Next())) / 8.0f);
      case 10:
        return Variant(Below(2) == 0);
      case 11:
        return Variant(Text());
      case 12:
        return Variant::FromAnsi(Text());
      case 13:
        return Below(2) ? Variant::Null() : Variant();
      case 14:
        return Variant::FromCurrencyScaled(static_cast<int32_t>(Next()));
      case 15: {
        Variant a = Variant::MakeArray(kVarInteger, static_cast<size_t>(Below(4)));
        for (size_t i = 0; i < a.Array()->Count(); ++i)
          a.MutableArray()->Set(i, Variant(static_cast<int32_t>(Next())));
        return a;
      }
      case 16: {
        static const uint16_t kElems[] = {kVarByte,     kVarDouble,   kVarBoolean, kVarWord,
                                          kVarInt64,    kVarUInt64,   kVarSingle,  kVarShortInt,
                                          kVarSmallint, kVarLongWord, kVarDate};
        // Items from 0 to 99 fit every listed element kind, including Byte and ShortInt.
        Variant a = Variant::MakeArray(kElems[Below(11)], static_cast<size_t>(Below(5)));
        for (size_t i = 0; i < a.Array()->Count(); ++i)
          a.MutableArray()->Set(i, Variant(Below(100)));
        return a;
      }
      case 17: {
        Variant a = Variant::MakeArray(kVarOleStr, static_cast<size_t>(Below(3)));
        for (size_t i = 0; i < a.Array()->Count(); ++i) a.MutableArray()->Set(i, Variant(Text()));
        return a;
      }
      case 18: {
        RefPtr<IRawPacket> r = NewRawPacket(0, false);
        const int n = 1 + Below(5);
        for (int i = 0; i < n; ++i) r->PutByte(static_cast<uint8_t>(Next()));
        // A raw packet of one to five random bytes, carried as an Unknown.
        return RawPacketAsUnknown(r.get());
      }
      case 19: {
        Variant a = Variant::MakeArray(kVarVariant, static_cast<size_t>(Below(3)));
        for (size_t i = 0; i < a.Array()->Count(); ++i)
          a.MutableArray()->Items()[i] = Value(depth + 1);
        return a;
      }
      default:
        return Packet(depth + 1)->AsVariant();
    }
  }

  PacketPtr Packet(int depth) {
    static const char* kNames[] = {"", "", "a", "Name", "\xc3\xa9t\xc3\xa9"};
    std::string name = kNames[Below(5)];
    // One name in twenty is 300 bytes and one packet in ten holds 300 values, both past the 256
    // threshold for the wide header.
    if (Below(20) == 0) name = std::string(300, 'n');
    PacketPtr p = NewPacket(name);
    const int n = Below(10) == 0 ? 300 : Below(5);
    for (int i = 0; i < n; ++i) p->PutVar(Value(depth));
    return p;
  }

 private:
  uint32_t state_;
};

TEST(RawPacketTest, MinimizedBytesSurviveDecodeAndReencode) {
  PacketGen gen(12345);
  // The fixed seed 12345 makes all 300 rounds repeat exactly, so any failure can be reproduced.
  for (int round = 0; round < 300; ++round) {
    PacketPtr p = gen.Packet(0);
    RefPtr<IRawPacket> first = NewRawPacket(0, true);
    first->PutVar(p->AsVariant());
    const std::string hex = WrittenHex(first);
    first->Reset();
    Variant decoded;
    first->GetAsVar(decoded);
    // The decode must consume every written byte.
    EXPECT_EQ(first->Pos(), first->get_Size());
    RefPtr<IRawPacket> second = NewRawPacket(0, true);
    second->PutVar(decoded);
    const std::string again = WrittenHex(second);
    // On a mismatch, up to 120 hex characters are shown from 60 before the first differing offset.
    if (again != hex) {
      size_t at = 0;
      while (at < hex.size() && at < again.size() && hex[at] == again[at]) ++at;
      const size_t from = at > 60 ? at - 60 : 0;
      FAIL() << "round " << round << " differs at hex offset " << at
             << ":\n  first:  " << hex.substr(from, 120)
             << "\n  second: " << again.substr(from, 120);
    }
  }
}

}  // namespace
}  // namespace vt
