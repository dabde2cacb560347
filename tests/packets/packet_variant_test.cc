/*
 * Tests packets used as a custom variant kind: member access by name, calls by method name, casts
 * to and from other kinds and comparisons, along with the length error of TVariantArray and the
 * packet creator's chained builder. Doc and Val parse JSON into a packet or into its variant, so
 * most cases can be written as tables of inputs and expected results.
 */
#include "packets/packet_variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "packets/packet_creator.h"
#include "packets/packet_json.h"

namespace vt {
namespace {

PacketPtr Doc(const char* json) { return PacketFromJSON(json); }
Variant Val(const char* json) { return Doc(json)->AsVariant(); }

TEST(PacketVariantTest, MembersByName) {
  PacketPtr typed = NewPacketOf("point", 3);
  // Member names match case-insensitively, and a real property named TypeName hides the built-in
  // one.
  const Variant v = Val(R"({"X":1,"Name":"n","TypeName":"own"})");
  struct Case {
    Variant value;
    const char* member;
    const char* want;  // nullptr: unknown member
  } cases[] = {
      {v, "X", "1"},
      {v, "x", "1"},
      {v, "NAME", "n"},
      {v, "TYPENAME", "own"},  // a property of that name comes first
      // A one-member object reads as a typed packet: its name is its type name.
      {Val(R"({"X":1})"), "TypeName", "X"},
      {typed->AsVariant(), "POINT", "3"},  // the typed packet is its own property
      {typed->AsVariant(), "TYPENAME", "point"},
      {NewPacketOf("point", 3)->AsUntyped()->AsVariant(), "TypeName", ""},
      {v, "Y", nullptr},
      {v, "Count", nullptr},
  };
  // Cases with no expected value must throw VariantError; Count is not a member here.
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(PacketMember(c.value, c.member).ToString(), c.want) << c.member;
    } else {
      EXPECT_THROW(PacketMember(c.value, c.member), VariantError) << c.member;
    }
  }
  // TypeName of a typed packet without such a property is its type name.
  Variant tn;
  ASSERT_TRUE(TPacketVariantType::GetProperty(NewPacket("point")->AsVariant(), "TYPENAME", tn));
  EXPECT_EQ(tn.ToString(), "point");
}

TEST(PacketVariantTest, WritingAMemberStoresItInLowerCaseInTheSharedPacket) {
  PacketPtr p = NewPacket();
  const Variant v = p->AsVariant();
  const Variant copy = v;
  // Setting through a copy of the variant writes to the shared packet, and "Count" is stored as
  // "count".
  TPacketVariantType::SetProperty(copy, "Count", 5);
  EXPECT_EQ(PacketAsJSON(p, false, false), R"({"count":5})");
  EXPECT_EQ(PacketMember(v, "COUNT").ToInt32(), 5);
}

TEST(PacketVariantTest, CallsByName) {
  const Variant v = Val(R"({"a":{"b":2},"c":"x"})");
  // Method names ignore case; QueryProperty resolves dots and takes an optional default.
  EXPECT_EQ(TPacketVariantType::DoFunction(v, "GETCOUNT", {}).ToInt32(), 2);
  EXPECT_EQ(TPacketVariantType::DoFunction(v, "QueryProperty", {"a.b"}).ToInt32(), 2);
  EXPECT_EQ(TPacketVariantType::DoFunction(v, "QueryProperty", {"a.z", 9}).ToInt32(), 9);
  // PutProperty also resolves dots, adding d next to b.
  TPacketVariantType::DoFunction(v, "PutProperty", {"a.d", 4});
  EXPECT_EQ(PacketAsJSON(VarToPacket(v), false, false), R"({"a":{"b":2,"d":4},"c":"x"})");
  const Variant sub = TPacketVariantType::DoFunction(v, "GetPropertyObj", {"a", false});
  EXPECT_EQ(sub.Type(), kVarPacket);
  struct Bad {
    const char* name;
    TVariantArray args;
    const char* error;
  } bad[] = {
      {"NoSuchMethod", {}, "Attempt to call unknown Packet method NoSuchMethod"},
      {"GetCount", {1}, "Attempt to call unknown Packet method GetCount"},
      {"GetVar", {}, "Attempt to call unknown Packet method GetVar"},
      {"SetVar", {7, 1}, "Argument out of range"},
      {"Splice", {1, 5}, "Argument out of range"},
  };
  // A wrong argument count reports the method as unknown, just like a missing name; bad indexes
  // give "Argument out of range".
  for (const Bad& b : bad) {
    try {
      TPacketVariantType::DoFunction(v, b.name, b.args);
      ADD_FAILURE() << b.name;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), b.error);
    }
  }
  try {
    TPacketVariantType::DoProcedure(v, "Clear", {});
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Do not use packets as invokable variants - it's slow and dangerous");
  }
}

TEST(PacketVariantTest, Casts) {
  PacketPtr inner = NewPacketOf("n", 1);
  struct Case {
    Variant from;
    const char* want_json;
  } cases[] = {
      {Variant(5), "[5]"},
      {Variant("s"), R"(["s"])"},
      {Variant::ArrayOf({1, 2}), "[1,2]"},
      {PacketAsUnknown(inner.get()), R"({"n":1})"},
      {Variant::Null(), "[null]"},
  };
  for (const Case& c : cases) {
    // A scalar becomes a one-item packet, an array a packet of its items, an Unknown holding a
    // packet that packet, and Null a packet holding null.
    const Variant p = TPacketVariantType::Cast(c.from);
    EXPECT_EQ(p.Type(), kVarPacket);
    EXPECT_EQ(PacketAsJSON(VarToPacket(p), false, false), c.want_json);
  }
  const Variant v = Val(R"({"a":1})");
  // Casting out to any string kind gives the JSON text; a numeric cast fails because the text is
  // not a number.
  EXPECT_EQ(TPacketVariantType::CastTo(v, kVarUString).ToString(), R"({"a":1})");
  EXPECT_EQ(TPacketVariantType::CastTo(v, kVarOleStr).Type(), kVarOleStr);
  EXPECT_EQ(TPacketVariantType::CastTo(v, kVarString).Type(), kVarString);
  // A packet's text is no number.
  EXPECT_THROW(TPacketVariantType::CastTo(Val("[12]"), kVarInteger), VariantError);
}

// Comparing packet values through the general comparison and through the
// kind's own: text forms decide, whatever kinds the values inside have.
TEST(PacketVariantTest, ComparisonRules) {
  // 1 as int32 and as int64 give the same text, so the two packets compare equal.
  PacketPtr int32_one = NewPacketOf({}, Variant(1));
  PacketPtr int64_one = NewPacketOf({}, Variant(int64_t{1}));
  struct Case {
    Variant a, b;
    VariantRelationship general;  // CompareVariants
    VariantRelationship own;      // TPacketVariantType::Compare
  } cases[] = {
      {int32_one->AsVariant(), int64_one->AsVariant(), kVarEqual, kVarEqual},
      {Val(R"({"a":1})"), Val(R"({"a":1})"), kVarEqual, kVarEqual},
      {Val(R"({"a":1})"), Val(R"({"a":2})"), kVarLessThan, kVarLessThan},
      {Val(R"({"b":0})"), Val(R"({"a":9})"), kVarGreaterThan, kVarGreaterThan},
      {Val("[10]"), Val("[9]"), kVarLessThan, kVarLessThan},  // text, not number
      // Another kind: the general rules order by kind code; the packet kind
      // first makes a packet of the other value.
      {Val("[5]"), Variant(5), kVarGreaterThan, kVarEqual},
      {Val(R"(["x"])"), Variant("x"), kVarGreaterThan, kVarEqual},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVariants(c.a, c.b), c.general) << c.a.ToString() << " " << c.b.ToString();
    EXPECT_EQ(TPacketVariantType::Compare(c.a, c.b), c.own)
        << c.a.ToString() << " " << c.b.ToString();
  }
  // Empty sorts before a packet.
  EXPECT_EQ(CompareVariants(Variant(), Val("[]")), kVarLessThan);
  // Comparing an Unknown with a packet variant fails an assertion.
  EXPECT_THROW(CompareVariants(PacketAsUnknown(int32_one.get()), int32_one->AsVariant()),
               AssertionFailed);
}

TEST(PacketVariantTest, AsCustomVariant) {
  PacketPtr p = NewPacket();
  // AsCustomVariant turns an Unknown holding a packet into the packet kind and leaves other values
  // alone; AsPacketVariant wraps any value.
  EXPECT_EQ(TPacketVariantType::AsCustomVariant(PacketAsUnknown(p.get())).Type(), kVarPacket);
  EXPECT_EQ(TPacketVariantType::AsCustomVariant(Variant(1)).Type(), kVarInteger);
  EXPECT_EQ(TPacketVariantType::AsPacketVariant(Variant(1)).Type(), kVarPacket);
}

// ---------------------------------------------------------------------------

TEST(VariantArrayTest, ASizePastTheLimitIsTheProjectsLengthError) {
  TVariantArray array;
  array.push_back(Variant(1));
  // The packet reader turns std::length_error into a read failure; the
  // project's base must catch it too.
  EXPECT_THROW(array.reserve(SIZE_MAX), LengthError);
  EXPECT_THROW(array.reserve(SIZE_MAX), std::length_error);
  // The message is checked through the project's Error base; the failed reserve leaves the
  // existing element in place.
  try {
    array.reserve(SIZE_MAX);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "TVariantArray too long");
  }
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array[0].ToInt32(), 1);
}

TEST(PacketCreatorTest, ChainsBuildOneDocument) {
  PacketPtr extra = Doc(R"({"e":1,"s":"kept"})");
  // VrWith opens a nested object that VrEnd closes, and VrIf(false) drops every call up to its
  // matching VrEnd, nested ones included. A dotted name nests, VrAdd pads missing values with
  // null, and VrRec builds a named record. VrExtend copies the given packet's properties over the
  // document, so s becomes "kept", and a null argument changes nothing.
  PacketPtr p = NewPacketCreator()
                    ->SetProperty("s", "top")
                    ->VrWith("w")
                    ->SetProperty("x", 1)
                    ->VrWith("deep")
                    ->SetProperty("y", 2)
                    ->VrEnd()
                    ->VrEnd()
                    ->VrIf(false)
                    ->SetProperty("lost", 1)
                    ->VrWith("lost2")
                    ->SetProperty("z", 1)
                    ->VrEnd()
                    ->VrEnd()
                    ->VrIf(true)
                    ->VrIf(true)
                    ->SetProperty("kept", 1)
                    ->VrEnd()
                    ->VrEnd()
                    ->SetProperty("a.b", 3)
                    ->VrAdd({"c", "d"}, {Variant(4)})
                    ->VrRec("r", {"p", "q"}, {Variant(5), Variant(6)})
                    ->VrExtend(extra)
                    ->VrExtend(nullptr)
                    ->Value();
  EXPECT_EQ(PacketAsJSON(p, false, false),
            R"({"s":"kept","w":{"x":1,"deep":{"y":2}},"kept":1,"a":{"b":3},"c":4,"d":null,)"
            R"("r":{"p":5,"q":6},"e":1})");
  // The extension was copied: changing its source leaves the document alone.
  extra->GetProperties()->Add("e", 2);
  EXPECT_EQ(p->GetPropValue("e").ToInt32(), 1);
}

TEST(PacketCreatorTest, ValueFromAChildIsTheOutermostPacket) {
  auto root = NewPacketCreator();
  auto child = root->VrWith("c")->SetProperty("v", 1);
  // Value from any level returns the root packet.
  EXPECT_EQ(child->Value().get(), root->Value().get());
  EXPECT_EQ(child->AsVariant().Type(), kVarPacket);
  // VrEnd on the root returns the root itself.
  EXPECT_EQ(root->VrEnd().get(), root.get());  // no parent: itself
}

}  // namespace
}  // namespace vt
