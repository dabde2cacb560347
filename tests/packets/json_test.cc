/*
 * Tests converting packets to JSON text and back. It covers the JSON shape each packet shape
 * takes, how values, names and dates are written and read, and how objects map onto properties
 * whatever the member names. Bad text must fail with one message. The JSONTestSuite and transform
 * files at the end run the reader over a public set of edge cases.
 */
#include "packets/packet_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/time_zone.h"
#include "platform/date_time.h"
#include "platform/money_format.h"
#include "tests/packets/test_util.h"

namespace vt {
namespace {

// Compact text; types adds a type word to each value.
std::string Json(const PacketPtr& p, bool types = false) { return PacketAsJSON(p, false, types); }
// Parses the text, then writes it back compact and untyped, so a test sees how the reader mapped
// it.
std::string RoundTrip(std::string_view text) { return Json(PacketFromJSON(text)); }

TEST(JsonWriterTest, Shapes) {
  PacketPtr props = NewPacket();
  props->SetPropValue("a", 1);
  props->SetPropValue("b", "x");
  // A property list writes as one object, and a typed packet of values as an object whose one
  // member holds their array. An untyped packet writes as a bare array, even with one value.
  EXPECT_EQ(Json(props), R"({"a":1,"b":"x"})");
  EXPECT_EQ(Json(NewPacketOfVars("cmd", {Variant(1), Variant(2)}, false)), R"({"cmd":[1,2]})");
  EXPECT_EQ(Json(NewPacketOfVars({Variant(5)}, false)), "[5]");
  EXPECT_EQ(Json(NewPacketOfVars({Variant(1), Variant(2)}, false)), "[1,2]");
  EXPECT_EQ(Json(NewPacket()), "[]");
  PacketPtr holder = NewPacket();
  holder->SetPropValue("e", NewPacket()->AsVariant());
  holder->Put(NewPacket()->AsVariant());
  // A packet holding both a property and a value writes as an array, with the property as a
  // one-member object. An empty packet writes as [] as a property value and as {} as a value.
  EXPECT_EQ(Json(holder), R"([{"e":[]},{}])");
  EXPECT_EQ(Json(NewPacket("t")), R"({"t":[]})");
  PacketPtr twins = NewPacket();
  twins->AppendPacket(NewPacketOf("x", 5));
  twins->AppendPacket(NewPacketOf("x", 6));
  // Appended packets with the same type name stay separate objects and are not merged.
  EXPECT_EQ(Json(twins), R"([{"x":5},{"x":6}])");
  // A one-value packet holding a typed packet, and one holding an untyped pair.
  PacketPtr wrap = NewPacket("w");
  wrap->Put(NewPacketOf("in", 1)->AsVariant());
  // A typed packet that is the only value is written as the member's value itself. An untyped
  // packet of two values keeps its own array, giving [[1,2]].
  EXPECT_EQ(Json(wrap), R"({"w":{"in":1}})");
  PacketPtr pair = NewPacket("p");
  pair->Put(NewPacketOfVars({Variant(1), Variant(2)}, false)->AsVariant());
  EXPECT_EQ(Json(pair), R"({"p":[[1,2]]})");
}

TEST(JsonWriterTest, ValuesAndTypeWords) {
  PacketPtr p = NewPacket();
  p->Put(Variant(int16_t{-2}));
  p->Put(Variant(uint8_t{3}));
  p->Put(Variant(UINT64_MAX));
  p->Put(true);
  p->Put(0.1f);
  p->Put(std::nan(""));
  p->Put(-std::numeric_limits<double>::infinity());
  p->Put(1e20);
  p->Put(Variant::FromDate(0));
  p->Put(Variant::FromDate(-1));
  p->Put(Variant::FromDate(6e158));
  p->Put(Variant::Null());
  p->Put(Variant());
  // UINT64_MAX keeps all its digits, and the float 0.1 writes as the double it widens to, at 15
  // significant digits. NaN, infinity, the dates 0, -1 and 6e158, Null and an empty Variant all
  // write null.
  EXPECT_EQ(
      Json(p),
      "[-2,3,18446744073709551615,true,0.100000001490116,null,null,1E20,null,null,null,null,null]");
  PacketPtr t = NewPacket();
  t->Put(5);
  t->Put("s");
  t->Put(Variant::Null());
  t->Put(std::vector<int32_t>{1, 2});
  // With type words each value becomes a one-member object named after its kind. Null stays bare,
  // and an array's items are wrapped one by one.
  EXPECT_EQ(Json(t, true), R"([{"integer":5},{"string":"s"},null,[{"integer":1},{"integer":2}]])");
  EXPECT_EQ(Json(NewPacketOf("w", Variant(uint16_t{1})), true), R"({"w":{"word":1}})");
  // Money is the locale's text, quoted, not escaped.
  EXPECT_EQ(Json(NewPacketOf("m", Variant::FromCurrencyScaled(15000))),
            "{\"m\":\"" + FormatMoney(15000) + "\"}");
  // A raw packet has neither a row nor a text form.
  PacketPtr bad = NewPacket("r");
  bad->Put(RawPacketAsUnknown(NewRawPacket(1, false).get()));
  // The message names the variant's type code.
  try {
    Json(bad);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid variant type for JSON conversion: $D");
  }
  Variant money = Variant::MakeArray(kVarCurrency, 1);
  // A one-item currency array writes its default item as the money text for 0.
  EXPECT_NE(Json(NewPacketOf("a", money)).find(FormatMoney(0)), std::string::npos);
}

TEST(JsonWriterTest, Quoting) {
  PacketPtr p =
      NewPacketOf("k\x1f\"", Variant(std::u16string(u"a\"\\/\b\t\n\f\r\x01\x1f\u00e9\U0001F600")));
  EXPECT_EQ(
      Json(p),
      "{\"k\\u001F\\\"\":\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001F\xC3\xA9\xF0\x9F\x98\x80\"}");
}

// Names and 8-bit strings hold the bytes that arrived; those that are not
// UTF-8 are written with U+FFFD, so that the text reads back.
TEST(JsonWriterTest, TextThatIsNotUtf8IsRepaired) {
  const struct {
    const char* binary;
    const char* json;
  } cases[] = {
      {"27 02 C3 28 0C 05", "{\"\xEF\xBF\xBD(\":5}"},                                   // a name
      {"28 01 11 03 00 00 00 FF FF FF", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},  // a String
      {"28 02 27 01 FE 1F 27 01 E9 1F", "{\"\xEF\xBF\xBD\":0,\"\xEF\xBF\xBD\":0}"},
  };
  for (const auto& c : cases) {
    // Decodes the binary form of a packet. The repaired text must also parse again without
    // throwing.
    PacketPtr p = VarToPacket(testing_util::DecodeHex(c.binary));
    ASSERT_TRUE(p) << c.binary;
    const std::string json = Json(p);
    EXPECT_EQ(json, c.json) << c.binary;
    PacketPtr back;
    EXPECT_NO_THROW(back = PacketFromJSON(json)) << c.binary;
  }
}

// The largest doubles: their 15-digit text would round past the largest
// double and read back as infinity (then written as null); they take 17.
TEST(JsonWriterTest, LargestDoublesReadBackFinite) {
  const double max = std::numeric_limits<double>::max();
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {max, "[1.7976931348623157E308]"},
      {-max, "[-1.7976931348623157E308]"},
      {1.7976931348623155e308, "[1.7976931348623155E308]"},
      {1.79769313486231e308, "[1.79769313486231E308]"},  // 15 digits still fit
      {1e308, "[1E308]"},
  };
  // Each case must also read back to exactly the same double, which 15 digits of the largest value
  // would not.
  for (const auto& c : cases) {
    PacketPtr p = NewPacket();
    p->Put(Variant(c.value));
    EXPECT_EQ(Json(p), c.json) << c.value;
    PacketPtr back = PacketFromJSON(Json(p));
    EXPECT_EQ(back->GetVar(0).ToDouble(), c.value) << c.value;
  }
}

TEST(JsonWriterTest, ReadableIndentsMemberNames) {
  PacketPtr p = NewPacket();
  p->PutProperty("a.b", 1, {prResolveDots});
  p->SetPropValue("c", 2);
  // The readable form breaks lines with CRLF and indents members three spaces, nested ones two
  // more. "a.b" with prResolveDots made a nested object a holding b.
  EXPECT_EQ(PacketAsJSON(p, true, false), "{\r\n   \"a\":{\r\n     \"b\":1},\r\n   \"c\":2}");
}

TEST(JsonWriterTest, CursorIsKept) {
  PacketPtr p = NewPacketOfVars({Variant(1), Variant(2)}, false);
  // Moves the cursor to 1, and writing must leave it there.
  p->GetAsInt();
  EXPECT_EQ(Json(p), "[1,2]");
  EXPECT_EQ(p->Pos(), 1);
}

TEST(JsonReaderTest, Mapping) {
  PacketPtr a = PacketFromJSON(R"({"a":1})");
  EXPECT_EQ(a->GetTypeName(), "a");
  // A single-member object reads as a typed packet named after the member, with its number as a
  // 64-bit integer.
  EXPECT_EQ(a->GetVar(0).Type(), kVarInt64);
  EXPECT_EQ(Json(a), R"({"a":1})");
  PacketPtr ab = PacketFromJSON(R"({"a":1,"b":2})");
  EXPECT_FALSE(ab->IsTyped());
  EXPECT_TRUE(ab->IsPropertyList());
  EXPECT_EQ(Json(ab), R"({"a":1,"b":2})");
  EXPECT_TRUE(PacketFromJSON(R"([{"a":1},{"b":2}])")->IsPropertyList());
  // An array of one-member objects with distinct names is a property list and writes back as one
  // object. With a repeated name it stays an array.
  EXPECT_EQ(RoundTrip(R"([{"a":1},{"b":2}])"), R"({"a":1,"b":2})");
  EXPECT_EQ(RoundTrip(R"([{"a":1},{"a":2}])"), R"([{"a":1},{"a":2}])");
  PacketPtr empty_member = PacketFromJSON(R"({"a":[]})");
  EXPECT_EQ(empty_member->GetCount(), 0);
  EXPECT_EQ(empty_member->GetTypeName(), "a");
  PacketPtr arr = PacketFromJSON(R"({"a":[1,2],"b":3})");
  // A member array under a property becomes one variant array, held by a property packet with one
  // value.
  EXPECT_EQ(arr->GetPropValue("a").Type(), kVarArray | kVarVariant);
  EXPECT_EQ(arr->GetPropertyObj("a", false)->GetCount(), 1);
  // Names match regardless of case: the later value wins under the first spelling.
  EXPECT_EQ(RoundTrip(R"({"a":1,"A":2})"), R"({"a":2})");
  EXPECT_EQ(RoundTrip(R"({"a":{"b":{"c":[1,{"d":null}]}},"e":true})"),
            R"({"a":{"b":{"c":[1,{"d":null}]}},"e":true})");
  // A top-level scalar gives null and empty text an empty packet; both [] and {} write back as [].
  EXPECT_FALSE(PacketFromJSON("5"));
  EXPECT_FALSE(PacketFromJSON("\"s\""));
  EXPECT_TRUE(PacketFromJSON("")->Empty());
  EXPECT_EQ(Json(PacketFromJSON("[]")), "[]");
  EXPECT_EQ(Json(PacketFromJSON("{}")), "[]");
}

TEST(JsonReaderTest, ManyMembersWithRepeatsMatchTheSmallPath) {
  std::string text = "{";
  // i % 25 gives the names k0 to k24, so k0 to k14 appear twice and the later value wins. k0 ends
  // as 25 and k24 as 24.
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  // A member named "" wraps a typed packet that later names can reach.
  text += "\"K3\":[7,8],\"\":{\"zz\":1},\"k4\":99,\"ZZ\":2}";
  PacketPtr p = PacketFromJSON(text);
  // 25 distinct k names plus the "" member make 26. K3 replaces k3, k4 takes 99, and ZZ sets zz
  // inside the "" member instead of adding a member.
  EXPECT_EQ(p->GetCount(), 26);
  EXPECT_EQ(p->GetPropValue("k0").ToInt32(), 25);
  EXPECT_EQ(p->GetPropValue("k3").Type(), kVarArray | kVarVariant);
  EXPECT_EQ(p->GetPropValue("k24").ToInt32(), 24);
  EXPECT_EQ(p->GetPropValue("k4").ToInt32(), 99);
  EXPECT_EQ(p->GetPropValue("zz").ToInt32(), 2);
}

// Members are set one by one as PutProperty(name, value, [prRetainArray])
// sets them, whatever the pattern of names: repeats in other letter case,
// and members named "" whose value is then found by the name inside it.
// The reader keeps an index instead of searching (an object holding a
// member "" once took a search per member).
TEST(JsonReaderTest, ObjectsMapAsPutPropertyForEveryMemberPattern) {
  struct Member {
    std::string name;
    std::string value;  // JSON text
  };
  // Builds the expected packet member by member through PutProperty. A scalar value is read by
  // wrapping it in brackets; an object value is read as a packet of its own.
  auto reference = [](const std::vector<Member>& members) {
    PacketPtr p = NewPacket();
    for (const Member& m : members) {
      PacketPtr v = PacketFromJSON("[" + m.value + "]");
      Variant value = v->GetCount() == 1 ? v->GetVar(0) : Variant();
      if (m.value[0] == '{') value = PacketFromJSON(m.value)->AsVariant();
      p->PutProperty(m.name, value, {prRetainArray});
    }
    return Json(p);
  };
  auto text = [](const std::vector<Member>& members) {
    std::string t = "{";
    for (const Member& m : members) t += "\"" + m.name + "\":" + m.value + ",";
    // Replaces the trailing comma with the closing brace, which needs at least one member; every
    // pattern has one.
    t.back() = '}';
    return t;
  };
  const std::vector<std::vector<Member>> patterns = {
      {{"", "0"}, {"k", "1"}, {"K", "2"}},
      {{"a", "1"}, {"", R"({"a":5})"}, {"A", "2"}},
      {{"", R"({"x":5})"}, {"X", "6"}, {"", R"({"x":7})"}},
      {{"", R"({"p":1,"q":2})"}, {"p", "3"}, {"", "4"}},
      {{"", R"({})"}, {"", R"({"":{"z":1}})"}, {"", "9"}},
      {{"b", R"({"c":1,"d":2})"}, {"B", R"({"e":3})"}},
  };
  for (const auto& small : patterns) {
    // The same names among many others, so that the index is a hash table.
    std::vector<Member> many = small;
    // Thirty members over twenty m names, then the pattern again, so the same cases meet a large
    // index and repeats of their own names.
    for (int i = 0; i < 30; ++i) many.push_back({"m" + std::to_string(i % 20), std::to_string(i)});
    many.insert(many.end(), small.begin(), small.end());
    for (const std::vector<Member>& members : {small, many}) {
      EXPECT_EQ(Json(PacketFromJSON(text(members))), reference(members)) << text(members);
    }
  }
}

TEST(JsonReaderTest, Numbers) {
  struct Case {
    const char* text;
    uint16_t kind;
  } cases[] = {
      {"5", kVarInt64},
      {"-9223372036854775808", kVarInt64},
      {"9223372036854775808", kVarUInt64},
      {"18446744073709551615", kVarUInt64},
      {"18446744073709551616", kVarDouble},
      {"-9223372036854775809", kVarDouble},
      {"5.0", kVarDouble},
      {"1e3", kVarDouble},
      {"1e-999", kVarDouble},
  };
  // Integers in the int64 range stay int64, those above it up to UINT64_MAX become uint64, and
  // those beyond either end become double. Any fraction or exponent gives a double.
  for (const Case& c : cases) {
    PacketPtr p = PacketFromJSON(std::string("[") + c.text + "]");
    EXPECT_EQ(p->GetVar(0).Type(), c.kind) << c.text;
  }
  EXPECT_EQ(PacketFromJSON("[18446744073709551615]")->GetVar(0).RawU64(), UINT64_MAX);
  // Exponents below the double range give 0 instead of failing, even after many leading zeros.
  EXPECT_EQ(PacketFromJSON("[1e-999]")->GetVar(0).RawDouble(), 0.0);
  EXPECT_EQ(PacketFromJSON("[0.000000000000000000000000000000000000000000000000000000001e-400]")
                ->GetVar(0)
                .RawDouble(),
            0.0);
}

TEST(JsonReaderTest, Dates) {
  PacketPtr p = PacketFromJSON(
      R"(["2024-03-01T12:30:15.5Z","2024-03-01","12:30:15","2024-03-01T12:30:15+02:00",
                                    "2024-02-30T00:00:00Z","2024-03-01t12:30:15z"])");
  CivilTime c;
  c.year = 2024;
  c.month = 3;
  c.day = 1;
  c.hour = 12;
  c.minute = 30;
  c.second = 15;
  c.millisecond = 500;
  const double utc = EncodeDateTime(c);
  ASSERT_EQ(p->GetVar(0).Type(), kVarDate);
  // A full date-time ending in Z is UTC and reads as a local date; a date alone or a time alone
  // stays a string.
  EXPECT_NEAR(p->GetVar(0).RawDouble(), UtcToLocal(utc), 1e-8);
  EXPECT_EQ(p->GetVar(1).Type(), kVarUString);
  EXPECT_EQ(p->GetVar(2).Type(), kVarUString);
  // The offset text has no .5 seconds and is two hours ahead of UTC. So the expected value is the
  // UTC one less 120 minutes and 0.5/60 of a minute, over 1440 minutes a day.
  EXPECT_NEAR(p->GetVar(3).RawDouble(), UtcToLocal(utc - (2 * 60 + 0.5 / 60) / 1440.0), 1e-6);
  EXPECT_EQ(p->GetVar(4).Type(), kVarDate);
  // February 30 still reads as a date, but with the value 0 that stands for no date.
  EXPECT_EQ(p->GetVar(4).RawDouble(), 0);
  // Lower-case t and z are accepted.
  EXPECT_EQ(p->GetVar(5).Type(), kVarDate);
  // Written back in UTC with three millisecond digits.
  EXPECT_EQ(Json(NewPacketOf("d", p->GetVar(0))), R"({"d":"2024-03-01T12:30:15.500Z"})");
  // Text that is no date converts to 0.
  EXPECT_EQ(TCustomConverter::FixedISOStrToDateTime("short"), 0);
  EXPECT_EQ(TCustomConverter::FixedISOStrToDateTime("not a date at all"), 0);
  // Text without a zone counts as date text. A dot with no digits after it, or an offset without a
  // colon, does not.
  EXPECT_TRUE(IsJsonDateText("2024-03-01T12:30:15"));
  EXPECT_FALSE(IsJsonDateText("2024-03-01T12:30:15."));
  EXPECT_FALSE(IsJsonDateText("2024-03-01T12:30:15+0200"));
}

TEST(JsonReaderTest, BadTextFails) {
  for (const char* text :
       {"{", "[1,]", "{\"a\"}", "[1] x", "nul", "\xff", "[\"\xc3\"]", "{'a':1}", "[NaN]"}) {
    try {
      PacketFromJSON(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Exception& e) {
      // Every kind of failure reports the same message.
      EXPECT_STREQ(e.what(), "Invalid JSON string.");
    }
  }
  std::string deep(kMaxPacketNesting, '[');
  deep += std::string(kMaxPacketNesting, ']');
  // Exactly kMaxPacketNesting levels parse, and one more throws.
  EXPECT_NO_THROW(PacketFromJSON(deep));
  std::string deeper(kMaxPacketNesting + 1, '[');
  deeper += std::string(kMaxPacketNesting + 1, ']');
  EXPECT_THROW(PacketFromJSON(deeper), Exception);
  PacketPtr def = NewPacket("default");
  // On failure the given default comes back as it is; on success a new packet is returned.
  EXPECT_EQ(TryPacketFromJSON("{", def).get(), def.get());
  EXPECT_NE(TryPacketFromJSON("[1]", def).get(), def.get());
}

// A "\u" escape of a lone low surrogate becomes U+FFFD, in names as in
// values, so that what was read writes back as JSON that reads again.
TEST(JsonReaderTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  PacketPtr p = PacketFromJSON(R"({"a\udfffb":"\udc00x","\udfff":1,"\ud7ff":2})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetProperties()->GetPropName(0),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(p->GetPropValue("a\xEF\xBF\xBD"
                            "b")
                .ToU16String(),
            u"\uFFFDx");
  EXPECT_EQ(p->GetProperties()->GetPropName(1), "\xEF\xBF\xBD");
  // U+D7FF lies just below the surrogates, so it is kept and written as its three UTF-8 bytes.
  EXPECT_EQ(p->GetProperties()->GetPropName(2), "\xED\x9F\xBF");  // U+D7FF is an ordinary character
  const std::string text = PacketAsJSON(p, false, false);
  PacketPtr again = PacketFromJSON(text);
  ASSERT_TRUE(again);
  // The written text must read back and write the same again.
  EXPECT_EQ(PacketAsJSON(again, false, false), text);
}

TEST(JsonConfigTest, SaveAndLoad) {
  PacketPtr data = NewPacket();
  data->SetPropValue("x", 1);
  data->SetPropValue("y", "z");
  const std::string text = TPacketConversions::SaveConfigDataAsJSON(data, "Version", "Data", 2.5);
  // The version is written first under its name, then the data as an object under the other name.
  EXPECT_EQ(text, R"({"Version":2.5,"Data":{"x":1,"y":"z"}})");
  // The names match regardless of case, and 2.5 meets a least version of 2.
  PacketPtr back = TPacketConversions::LoadConfigDataFromJSON(text, "version", "data", 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(Json(back), R"({"x":1,"y":"z"})");
  // A version below the least one asked for gives null, as does text without the version or data
  // member. Text that is not JSON throws instead.
  EXPECT_FALSE(TPacketConversions::LoadConfigDataFromJSON(text, "Version", "Data", 3));
  EXPECT_FALSE(
      TPacketConversions::LoadConfigDataFromJSON(R"({"Data":{"x":1}})", "Version", "Data", 0));
  EXPECT_FALSE(TPacketConversions::LoadConfigDataFromJSON(R"({"Version":1,"Other":1})", "Version",
                                                          "Data", 0));
  EXPECT_THROW(TPacketConversions::LoadConfigDataFromJSON("{", "Version", "Data", 0), Exception);
}

// JSONTestSuite: every y_ file parses, every n_ file is refused, no i_ file
// crashes.
TEST(JsonReaderTest, JsonTestSuite) {
  namespace fs = std::filesystem;
  const fs::path dir = testing_util::TestData("json/test_parsing");
  ASSERT_TRUE(fs::exists(dir)) << dir;
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing_util::ReadFile(entry.path().string());
    bool ok = true;
    try {
      PacketFromJSON(text);
    } catch (const Exception& e) {
      ok = false;
      EXPECT_STREQ(e.what(), "Invalid JSON string.") << name;
    }
    // Files are sorted by the first letter of their names: y_ must parse, n_ must fail, and i_ may
    // do either.
    if (name[0] == 'y') {
      ++y;
      EXPECT_TRUE(ok) << name;
    } else if (name[0] == 'n') {
      ++n;
      // An empty file is our empty packet by definition, not a parse.
      if (text.empty()) continue;
      EXPECT_FALSE(ok) << name;
    } else {
      ++i;
    }
  }
  // Fixed counts fail the test when the data directory holds other files.
  EXPECT_EQ(y, 95);
  EXPECT_EQ(n, 188);
  EXPECT_EQ(i, 35);
  // The transform files are only read, with a null default, to show that none crashes the reader.
  for (const auto& entry : fs::directory_iterator(testing_util::TestData("json/test_transform"))) {
    (void)TryPacketFromJSON(testing_util::ReadFile(entry.path().string()), nullptr);
  }
  // Of repeated keys, the last value is kept.
  EXPECT_EQ(RoundTrip(testing_util::ReadFile(testing_util::TestData(
                "json/test_transform/object_same_key_different_values.json"))),
            R"({"a":2})");
}

}  // namespace
}  // namespace vt
