/*
 * Checks a packet type that is a list of variants read through a cursor and that can also act as a
 * named property list. The tests cover typed getters and cursor movement, property lookup with
 * dotted paths, merging, cloning, conversions between variants and packets, size estimates and
 * text form. Small helpers build packets from name/value pairs, render them as JSON, and turn a
 * thrown exception into its message so error texts can be compared exactly. A later group shares
 * packets, raw packets and views across threads, dropping the last reference on a thread other
 * than the one that made it, and a final test checks the order of thread-exit callbacks.
 */
#include "packets/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/lib/variant_utils.h"
#include "packets/packet_formats.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"
#include "platform/debug_output.h"

namespace vt {
namespace {

std::string Json(const PacketPtr& p) { return PacketAsJSON(p); }

// Sets each pair in the given order on a fresh packet, so a call with several pairs yields a
// property list with one entry per name.
PacketPtr Props(std::initializer_list<std::pair<const char*, Variant>> props) {
  PacketPtr p = NewPacket();
  for (const auto& [name, value] : props) p->SetPropValue(name, value);
  return p;
}

// Runs f and returns the message of any std::exception it throws, or "(no error)" when nothing is
// thrown, so tests can compare exact error texts; exceptions not derived from std::exception pass
// through to the test.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PacketTest, EmptyPacketReading) {
  PacketPtr p = NewPacket();
  EXPECT_TRUE(p->Eof());
  EXPECT_FALSE(p->IsPropertyList());
  // Reading an empty packet throws this message and the position stays at 0.
  EXPECT_EQ(ErrorOf([&] { p->GetAsInt(); }), "Error Reading Packet");
  EXPECT_EQ(p->Pos(), 0);
}

TEST(PacketTest, CursorMovesBeforeConversion) {
  PacketPtr p = NewPacket();
  p->Put("x");
  p->Put(5);
  // The cursor steps past "x" before the conversion fails, so the throw leaves Pos at 1.
  EXPECT_THROW(p->PeekInt(), VariantError);
  EXPECT_EQ(p->Pos(), 1);  // a failed peek does not step back
  // A successful peek reads 5 without moving the cursor.
  EXPECT_EQ(p->PeekInt(), 5);
  EXPECT_EQ(p->Pos(), 1);
  EXPECT_EQ(p->GetAsInt(), 5);
  EXPECT_TRUE(p->Eof());
}

TEST(PacketTest, TypedGetters) {
  PacketPtr p = NewPacket();
  p->Put(2.5);
  p->Put(int64_t{0x1FFFFFFFF});
  p->Put(int64_t{-1});
  p->Put(true);
  p->Put(300);
  p->Put(Variant::Null());
  p->Put(Variant::Null());
  p->Put(Variant::FromDate(3.5));
  // Each getter consumes one value in order. 2.5 reads as 2. 0x1FFFFFFFF read as uint keeps its
  // low 32 bits, 0xFFFFFFFF. -1 read as uint64 wraps to UINT64_MAX. true reads as -1. 300 read as
  // a byte gives 300 − 256 = 44.
  EXPECT_EQ(p->GetAsInt(), 2);
  EXPECT_EQ(p->GetAsUInt(), 0xFFFFFFFFu);
  EXPECT_EQ(p->GetAsUInt64(), UINT64_MAX);
  EXPECT_EQ(p->GetAsInt(), -1);
  EXPECT_EQ(p->GetAsByte(), 44);
  // GetAsStr_ gives "" for Null, where GetAsStr throws on the second Null.
  EXPECT_EQ(p->GetAsStr_(), "");
  EXPECT_THROW(p->GetAsStr(), VariantError);
  EXPECT_EQ(p->GetAsStr_(), "");  // dates are not text here
}

TEST(PacketTest, PropertyListRules) {
  // A typed packet with one value counts as a property list whose single name is its type name,
  // and lookup ignores case ("nAME" finds "Name").
  PacketPtr typed = NewPacketOf("Name", 7);
  EXPECT_TRUE(typed->IsPropertyList());
  EXPECT_EQ(typed->GetProperty("nAME", Variant()).ToInt32(), 7);
  std::vector<std::string> names;
  typed->ForEachProperty([&](const std::string& n, const Variant& v) {
    names.push_back(n);
    EXPECT_EQ(v.ToInt32(), 7);
  });
  EXPECT_EQ(names, std::vector<std::string>{"Name"});

  PacketPtr aba = NewPacket();
  // Only neighbouring names must differ: a,b,a passes while a,a fails.
  for (const char* n : {"a", "b", "a"}) aba->AppendPacket(NewPacketOf(n, 1));
  EXPECT_TRUE(aba->IsPropertyList());
  PacketPtr aa = NewPacket();
  for (const char* n : {"a", "a"}) aa->AppendPacket(NewPacketOf(n, 1));
  EXPECT_FALSE(aa->IsPropertyList());
  PacketPtr aA = NewPacket();
  for (const char* n : {"a", "A"}) aA->AppendPacket(NewPacketOf(n, 1));
  EXPECT_TRUE(aA->IsPropertyList());  // neighbours compare case-sensitively
  aa->Put(1);
  // A packet of bare values is not a property list.
  EXPECT_FALSE(NewPacketOfVars({Variant(1)})->IsPropertyList());
}

TEST(PacketTest, LookupSeesThroughOneValueWrappers) {
  PacketPtr inner = NewPacketOf("Deep", 3);
  PacketPtr p = NewPacket();
  p->Put(5);
  p->Put(inner->AsUntyped()->AsVariant());  // nested, not spread
  // Lookup finds "Deep" inside the single nested element, ignoring case, even though the outer
  // packet also holds a bare 5.
  EXPECT_EQ(p->GetPropValue("deep").ToInt32(), 3);
  EXPECT_TRUE(p->GetProperties()->Exists("DEEP"));
  // Renaming reaches through the wrapper and changes the inner packet's type name.
  p->GetProperties()->RenPropValue("deep", "other");
  EXPECT_EQ(inner->GetTypeName(), "other");
  // Removal does not see through the wrapper.
  p->GetProperties()->DelPropValue("other");
  // The wrapper and the 5 are both still there.
  EXPECT_EQ(p->GetCount(), 2);
}

TEST(PacketTest, DottedPaths) {
  PacketPtr p = NewPacket();
  // With prResolveDots the name is split at the dot into nested lists; plain SetPropValue below
  // keeps "x.y" as one literal name.
  p->PutProperty("x.y", 1, {prResolveDots});
  EXPECT_EQ(Json(p), R"({"x":{"y":1}})");
  EXPECT_EQ(p->QueryProperty("x.y").ToInt32(), 1);

  PacketPtr plain = NewPacket();
  plain->SetPropValue("x.y", 1);
  EXPECT_EQ(Json(plain), R"({"x.y":1})");
  // A leading, trailing or lone dot leaves the name whole, so each case stores one property under
  // the literal name.
  for (const char* name : {".x", "x.", "."}) {
    PacketPtr q = NewPacket();
    q->PutProperty(name, 1, {prResolveDots});
    EXPECT_EQ(q->GetCount(), 1);
    EXPECT_EQ(q->GetPropValue(name).ToInt32(), 1) << name;
  }

  PacketPtr r = NewPacket();
  r->SetPropValue("a", 1);
  // Removing a dotted path that does not exist leaves the other properties alone.
  r->RemoveProperty("x.y");
  EXPECT_EQ(Json(r), R"({"a":1})");
  // Removing x.y empties the nested list but keeps x itself.
  p->RemoveProperty("x.y");
  EXPECT_EQ(Json(p), R"({"x":[]})");

  PacketPtr q = NewPacket();
  q->GetProperties()->AddV("a.b", Variant::Null());
  // A Null value counts as absent when a default is given, so 5 comes back; without a default the
  // Null is returned. A missing last step (a.c) or first step (z.b) also yields the default.
  EXPECT_EQ(q->QueryProperty("a.b", 5).ToInt32(), 5);
  EXPECT_TRUE(q->QueryProperty("a.b").IsNull());
  EXPECT_EQ(q->QueryProperty("a.c", 6).ToInt32(), 6);
  EXPECT_EQ(q->QueryProperty("z.b", 7).ToInt32(), 7);
  // A first step naming the packet itself is skipped.
  PacketPtr named = NewPacket("root");
  named->PutProperty("k", 9, {});
  // The first step matches the packet's own name case-insensitively, ROOT against root.
  EXPECT_EQ(named->QueryProperty("ROOT.k").ToInt32(), 9);
}

TEST(PacketTest, SettingArraysKeepsThenSpreads) {
  Variant ints = Variant::MakeArray(kVarInteger, 2);
  ints.MutableArray()->Set(0, Variant(1));
  ints.MutableArray()->Set(1, Variant(2));
  PacketPtr p = NewPacket();
  p->SetPropValue("a", ints);
  // The first set stores the integer array as it is.
  EXPECT_EQ(p->GetPropValue("a").Type(), kVarArray | kVarInteger);
  p->SetPropValue("a", ints);
  // Setting the same array again on an existing property gives a variant array holding the same
  // two items.
  EXPECT_EQ(p->GetPropValue("a").Type(), kVarArray | kVarVariant);
  EXPECT_EQ(p->GetPropValue("a").Array()->Count(), 2u);
  // Strings are always spread.
  Variant strs = Variant::MakeArray(kVarOleStr, 2);
  p->SetPropValue("s", strs);
  // The string array becomes a child packet with one entry per element, even on the first set.
  EXPECT_EQ(p->GetPropertyObj("s", false)->GetCount(), 2);
}

TEST(PacketTest, EmptyPropertyValues) {
  PacketPtr p = NewPacket();
  // Creating the property with no value adds an empty child; it reads back as Empty, yet
  // GetProperty still reports it as found.
  p->GetPropertyObj("e", true);
  EXPECT_TRUE(p->GetPropValue("e").IsEmpty());
  Variant out;
  EXPECT_TRUE(p->GetProperty("e", 5, out));
  EXPECT_TRUE(out.IsEmpty());
  auto entries = p->GetProperties()->GetPropertyEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The stored entry is an empty variant array.
  EXPECT_EQ(entries[0].Value.Type(), kVarArray | kVarVariant);
  EXPECT_EQ(entries[0].Value.Array()->Count(), 0u);
  // A missing name returns false and writes the default into out.
  EXPECT_FALSE(p->GetProperty("missing", 5, out));
  EXPECT_EQ(out.ToInt32(), 5);
  // Removing with the remove-empty flag, and a packet that is its own property.
  p->PutProperty("e", Variant(), {prRemoveEmpty});
  EXPECT_TRUE(p->Empty());
  PacketPtr self = NewPacketOf("me", 1);
  // Setting ME on a packet typed "me" updates the packet's own value, since the names match
  // ignoring case; the JSON keeps the original spelling.
  self->SetPropValue("ME", 2);
  EXPECT_EQ(Json(self), R"({"me":2})");
  // Deleting its only property also clears the type name.
  self->GetProperties()->DelPropValue("me");
  EXPECT_FALSE(self->IsTyped());
  EXPECT_TRUE(self->Empty());
}

TEST(PacketTest, PutVarAndPutDifferOnPacketsWithoutObject) {
  PacketPtr p = NewPacket();
  const Variant none = Variant::FromUnknown(nullptr);
  // PutVar stores something that GetPacket turns into a packet, while Put keeps the null interface
  // as it is, and GetPacket(1) gives no packet for it.
  p->PutVar(none);
  p->Put(none);
  EXPECT_TRUE(p->GetPacket(0));
  EXPECT_EQ(p->RawData()[1].Intf(), nullptr);
  EXPECT_FALSE(p->GetPacket(1));
}

TEST(PacketTest, PutConstsMergesInterfacesButNestsPacketValues) {
  PacketPtr inner = NewPacketOfVars({Variant(1), Variant(2)}, false);
  PacketPtr a = NewPacket();
  // An Unknown wrapping a packet has its elements merged in, so inner's two values become two
  // entries.
  a->PutConsts({PacketAsUnknown(inner.get())});
  EXPECT_EQ(a->GetCount(), 2);
  PacketPtr b = NewPacket();
  // A packet variant is nested as one element, the same object as inner.
  b->PutConsts({inner->AsVariant()});
  EXPECT_EQ(b->GetCount(), 1);
  EXPECT_EQ(b->GetPacket(0).get(), inner.get());
  PacketPtr c = NewPacket();
  c->PutConsts({Variant::FromUnknown(nullptr), Variant(3)});
  EXPECT_EQ(c->GetCount(), 1);  // an Unknown without packet is dropped
}

TEST(PacketTest, ArrayGetters) {
  PacketPtr p = NewPacket();
  p->Put("single");
  p->Put(7);
  p->Put(std::vector<int32_t>{1, -2});
  Variant i64 = Variant::MakeArray(kVarInt64, 1);
  p->Put(i64);
  p->Put(Variant::MakeArray(kVarDouble, 0));
  p->Put(TByteArray{1, 2, 3});
  p->Put(TByteArray{1, 2, 3});
  // "single" is not an array, so the call fails; the cursor has already passed it, and the next
  // call reads 7 as a one-element string array.
  EXPECT_EQ(ErrorOf([&] { p->GetAsStrArray(); }), "Invalid packet data.");
  EXPECT_EQ(p->GetAsStrArray(), std::vector<std::string>{"7"});
  // The int32 array comes back widened to int64.
  EXPECT_EQ(p->GetAsInt64Array(), (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(ErrorOf([&] { p->GetAsInt64Array(); }), "Invalid packet data.");
  // An empty double array gives an empty string vector.
  EXPECT_TRUE(p->GetAsStrArray().empty());
  uint8_t buf[3];
  // A null buffer is rejected with its own message.
  EXPECT_EQ(ErrorOf([&] { p->GetAsData(nullptr, 3); }), "Invalid Parameter.");
  p->GetAsData(buf, 3);
  EXPECT_EQ(buf[2], 3);
}

TEST(PacketTest, PacketCloneFromCursor) {
  PacketPtr p = NewPacket("t");
  for (int i = 0; i < 5; ++i) p->Put(i);
  p->GetAsInt();
  p->GetAsInt();
  // The clone holds only the elements from the cursor on (5 − 2 = 3), keeps the type name and
  // reads from its own start, while the source cursor stays at 2.
  PacketPtr c = p->GetAsPacketClone();
  EXPECT_EQ(c->GetCount(), 3);
  EXPECT_EQ(c->GetTypeName(), "t");
  EXPECT_EQ(c->GetAsInt(), 2);
  EXPECT_EQ(p->Pos(), 2);
}

TEST(PacketTest, GetAsPacketResetsTheChild) {
  PacketPtr child = NewPacketOfVars({Variant(1), Variant(2)}, false);
  child->GetAsInt();
  PacketPtr p = NewPacket();
  p->Put(child->AsVariant());
  // GetPacket returns the child with its cursor where it was (1); GetAsPacket rewinds it to 0
  // before returning it.
  EXPECT_EQ(p->GetPacket(0)->Pos(), 1);
  EXPECT_EQ(p->GetAsPacket()->Pos(), 0);
  p->Put(5);
  // A non-packet element at the cursor gives this message.
  EXPECT_EQ(ErrorOf([&] { p->GetAsPacket(); }), "Packet Error: Missing child packet.");
}

TEST(PacketTest, MergeAndApply) {
  // Merge lets the argument win on an equal name; Apply keeps the receiver's value and only adds
  // the names it lacks.
  EXPECT_EQ(Json(Props({{"a", 2}})->Merge(Props({{"a", 1}}), {})), R"({"a":1})");
  EXPECT_EQ(Json(Props({{"a", 2}})->Apply(Props({{"a", 1}}), {})), R"({"a":2})");
  EXPECT_EQ(Json(Props({{"a", 2}})->Apply(Props({{"b", 1}}), {})), R"({"a":2,"b":1})");

  auto nested = [](int x, int y) {
    PacketPtr p = NewPacket();
    p->PutProperty(y ? "n.y" : "n.x", y ? y : x, {prResolveDots});
    return p;
  };
  // Without deep the nested list is replaced; with it, merged name by name.
  EXPECT_EQ(Json(nested(1, 0)->Merge(nested(0, 2), {})), R"({"n":{"y":2}})");
  EXPECT_EQ(Json(nested(1, 0)->Merge(nested(0, 2), {afDeep})), R"({"n":{"x":1,"y":2}})");

  // A typed value is applied as a one-property list.
  EXPECT_EQ(Json(Props({{"a", 2}})->Merge(NewPacketOf("a", 3), {})), R"({"a":3})");
  // Copies are independent of the source.
  PacketPtr src = nested(0, 2);
  PacketPtr dst = NewPacket();
  dst->Apply(src, {afCopy});
  src->PutProperty("n.y", 9, {prResolveDots});
  EXPECT_EQ(dst->QueryProperty("n.y").ToInt32(), 2);

  // Non-packet values are rejected with this message, while an Empty value is ignored.
  EXPECT_EQ(ErrorOf([&] { NewPacket()->Apply(Variant(5), {}); }),
            "Error: only packet variants can be applied");
  EXPECT_EQ(Json(Props({{"a", 1}})->Apply(Variant(), {})), R"({"a":1})");

  std::string seen;
  // The observer catches the debug line written when the source is not a property list. It is
  // cleared before the check because the lambda refers to the local seen.
  SetDebugOutputObserver([&](std::string_view line) { seen = std::string(line); });
  NewPacket()->Apply(NewPacketOfVars({Variant(1), Variant(2)}, false), {});
  SetDebugOutputObserver(nullptr);
  EXPECT_EQ(seen, "********************** >>> apply called with non properties list -> [1,2]");
}

TEST(PacketTest, RecordAdder) {
  PacketPtr p = NewPacket();
  // Records fixes the field names and each call adds one record; a dotted field nests, and a
  // missing trailing value becomes null.
  p->Records({"id", "info.name"})({1, "one"})({2});
  EXPECT_EQ(Json(p), R"([{"id":1,"info":{"name":"one"}},{"id":2,"info":{"name":null}}])");
}

TEST(PacketTest, MakeUntyped) {
  PacketPtr one = NewPacketOf("a", 1);
  // A one-value typed packet becomes the property list {"a":1}.
  one->MakeUntyped(false);
  EXPECT_FALSE(one->IsTyped());
  EXPECT_EQ(Json(one), R"({"a":1})");
  PacketPtr two = NewPacketOfVars("b", {Variant(1), Variant(2)}, false);
  // With two values and false it stays typed; with true the values move into one child packet, so
  // the outer count is 1 and the child holds 2.
  two->MakeUntyped(false);
  EXPECT_TRUE(two->IsTyped());
  two->MakeUntyped(true);
  EXPECT_FALSE(two->IsTyped());
  EXPECT_EQ(two->GetCount(), 1);
  EXPECT_EQ(two->GetPacket(0)->GetCount(), 2);
  PacketPtr none = NewPacket("c");
  // A typed packet with no values just drops its type.
  none->MakeUntyped(false);
  EXPECT_FALSE(none->IsTyped());
}

TEST(PacketTest, EntriesOfTypedAndUntypedPackets) {
  PacketPtr p = NewPacket();
  p->Put(5);
  p->AppendPacket(NewPacketOfVars("two", {Variant(1), Variant(2)}, false));
  p->AppendPacket(NewPacket("none"));
  auto access = p->GetProperties();
  auto entries = access->GetPropertyEntries();
  ASSERT_EQ(entries.size(), 3u);
  // A bare value has an empty name; a typed child appears as one entry named by its type, with an
  // untyped packet as its value.
  EXPECT_EQ(entries[0].Name, "");
  EXPECT_EQ(entries[0].Value.ToInt32(), 5);
  EXPECT_EQ(entries[1].Name, "two");
  EXPECT_EQ(entries[1].Value.Type(), kVarPacket);
  EXPECT_FALSE(VarToPacket(entries[1].Value)->IsTyped());
  EXPECT_EQ(access->GetPropName(1), "two");
  EXPECT_EQ(access->GetPropName(0), "");
  // An index past the end gives Empty rather than throwing.
  EXPECT_TRUE(access->GetPropValueByIndex(9).IsEmpty());

  PacketPtr typed = NewPacketOfVars("t", {Variant(1), Variant(2)}, false);
  auto te = typed->GetProperties()->GetPropertyEntries();
  ASSERT_EQ(te.size(), 1u);
  // The entry's packet is a new untyped object, not the typed packet itself.
  PacketPtr copy = VarToPacket(te[0].Value);
  EXPECT_FALSE(copy->IsTyped());
  EXPECT_NE(copy.get(), typed.get());
  EXPECT_EQ(NewPacketOf("z", 3)->GetProperties()->GetPropName(0), "z");
}

TEST(PacketTest, ConversionsOfValuesToPackets) {
  PacketPtr p = NewPacketOf("a", 1);
  PacketPtr out;
  // An Unknown holding a packet converts to that same object.
  EXPECT_EQ(VarToPacket(PacketAsUnknown(p.get())).get(), p.get());
  // An Unknown with no object gives no packet from VarToPacket, yet TryVarAsPacket succeeds with a
  // fresh empty packet; a null packet-kind value behaves the other way round.
  EXPECT_FALSE(VarToPacket(Variant::FromUnknown(nullptr)));
  EXPECT_TRUE(TryVarAsPacket(Variant::FromUnknown(nullptr), out) && out && out->Empty());
  EXPECT_TRUE(VarToPacket(Variant::FromPacketIntf(nullptr)));
  EXPECT_FALSE(TryVarAsPacket(Variant::FromPacketIntf(nullptr), out));
  EXPECT_FALSE(VarToPacket(Variant(5)));
  EXPECT_FALSE(TryVarAsPacket(Variant(5), out));
  // An array of typed packets counts as a packet and converts to a property list; a plain array
  // converts to a packet of its items but TryVarAsPacket refuses it.
  Variant pl =
      Variant::ArrayOf({NewPacketOf("a", 1)->AsVariant(), NewPacketOf("b", 2)->AsVariant()});
  EXPECT_TRUE(VarIsPacket(pl));
  EXPECT_TRUE(VarToPacket(pl)->IsPropertyList());
  Variant plain = Variant::ArrayOf({1, 2});
  EXPECT_FALSE(VarIsPacket(plain));
  EXPECT_EQ(VarToPacket(plain)->GetCount(), 2);
  EXPECT_FALSE(TryVarAsPacket(plain, out));
  Variant target = p->AsVariant();
  // A by-reference variant is followed to its target.
  EXPECT_EQ(VarToPacket(Variant::ByRef(&target)).get(), p.get());
  EXPECT_EQ(VarAsPacketVariant(Variant(3)).Type(), kVarPacket);
  EXPECT_EQ(VarToPacket(VarAsPacketVariant(plain))->GetCount(), 2);
  // IsPacketValue accepts an Unknown with no object and sets out to null.
  EXPECT_TRUE(IsPacketValue(Variant::FromUnknown(nullptr), out) && !out);
  EXPECT_FALSE(IsPacketValue(Variant(1), out));
}

TEST(PacketTest, ClonesAreDeep) {
  PacketPtr inner = NewPacketOf("in", 1);
  PacketPtr p = NewPacket("outer");
  p->AppendPacket(inner);
  p->Put(Variant::ArrayOf({inner->AsVariant(), 2}));
  PacketPtr c = ClonePacket(p);
  // Changing inner after cloning must not reach the clone, neither the direct child nor the copy
  // held inside the array.
  inner->SetPropValue("in", 9);
  EXPECT_EQ(c->GetPacket(0)->GetAsInt(), 1);
  EXPECT_EQ(VarToPacket(c->GetVar(1).Array()->Items()[0])->GetAsInt(), 1);
  EXPECT_EQ(c->GetTypeName(), "outer");
  // Cloning null gives null.
  EXPECT_FALSE(ClonePacket(nullptr));
  // Property packets stay property packets inside a clone.
  PacketPtr holder = Props({{"x", 1}});
  EXPECT_TRUE(ClonePacket(holder)->GetPacket(0)->IsProperty());
}

TEST(PacketTest, SetVarSkipsEqualValues) {
  PacketPtr p = NewPacket();
  p->Put(Variant::FromOleStr(u"a"));
  p->SetVar(0, Variant("a"));  // another kind: replaced
  EXPECT_EQ(p->GetVar(0).Type(), kVarUString);
  p->SetVar(0, Variant(1));
  EXPECT_EQ(p->GetVar(0).Type(), kVarInteger);
  // Reading past the end gives Empty, but writing there throws.
  EXPECT_TRUE(p->GetVar(5).IsEmpty());
  EXPECT_THROW(p->SetVar(5, Variant(1)), Exception);
}

TEST(PacketTest, IterationHelpers) {
  PacketPtr p = NewPacketOfVars({Variant(1), Variant(2), Variant(3)}, false);
  EXPECT_EQ(Json(p->Filter([](const Variant& v) { return v.ToInt32() != 2; })), "[1,3]");
  EXPECT_EQ(p->Find([](const Variant& v) { return v.ToInt32() > 1; }).ToInt32(), 2);
  EXPECT_EQ(Json(p->Map([](const Variant& v) { return Variant(v.ToInt32() * 10); })), "[10,20,30]");
  // Only the first element is left.
  p->Splice(1, 10);
  EXPECT_EQ(Json(p), "[1]");
  PacketPtr list = Props({{"a", 1}, {"b", 2}});
  int calls = 0;
  // With the flag off the callback runs once; with it on it runs twice more.
  list->ForEachPacket([&](const PacketPtr&) { ++calls; }, false);
  EXPECT_EQ(calls, 1);
  list->ForEachPacket([&](const PacketPtr&) { ++calls; }, true);
  EXPECT_EQ(calls, 3);
  // FindPacket returns the first child whose type is "b".
  EXPECT_EQ(list->FindPacket([](const PacketPtr& c) { return c->IsTypeOf("b"); })->GetAsInt(), 2);
}

TEST(PacketTest, DataSizeEstimate) {
  PacketPtr p = NewPacket();
  p->Put(1);                              // 5
  p->Put("abc");                          // 8
  p->Put(Variant::FromAnsi("xy"));        // 7
  p->Put(Variant(int16_t{1}));            // 3
  p->Put(std::vector<int32_t>{1, 2});     // 13
  p->AppendPacket(NewPacketOf("ab", 1));  // 3 + 5 + 1
  // One byte for the packet itself plus each element's size as noted.
  EXPECT_EQ(p->DataSize(), 1 + 5 + 8 + 7 + 3 + 13 + 9);
  PacketPtr typed = NewPacket("ab");
  typed->Put(true);
  typed->Put(true);
  // The packet byte plus the name "ab" gives 4, as for the child above, and the two booleans give
  // 6.
  EXPECT_EQ(typed->DataSize(), 4 + 6);
}

TEST(PacketTest, TypedValues) {
  PacketPtr p = NewPacketOfValues(
      "v", {TValue::FromBool(true), TValue::FromEnum(3, "TColor"), TValue::FromInt(5),
            TValue::FromString("s"), TValue::FromDateTime(2.5), TValue::FromRecord({1, 2}),
            TValue::FromArray(TValue::Kind::kString, {TValue::FromString("a")})});
  // Each TValue kind maps to a variant kind: an enum becomes an int64, a record a byte array, and
  // a string array an OLE string array.
  EXPECT_EQ(p->GetVar(0).Type(), kVarBoolean);
  EXPECT_EQ(p->GetVar(1).Type(), kVarInt64);
  EXPECT_EQ(p->GetVar(2).Type(), kVarInteger);
  EXPECT_EQ(p->GetVar(3).Type(), kVarUString);
  EXPECT_EQ(p->GetVar(4).Type(), kVarDate);
  EXPECT_EQ(p->GetVar(5).Type(), kVarArray | kVarByte);
  EXPECT_EQ(p->GetVar(6).Type(), kVarArray | kVarOleStr);
  const TValue t = p->AsTValue();
  EXPECT_EQ(t.GetKind(), TValue::Kind::kPacket);
  EXPECT_EQ(t.AsPacket().get(), p.get());
  EXPECT_EQ(VariantToTValue(p->GetVar(5)).ElementKind(), TValue::Kind::kByte);
  EXPECT_EQ(TValueToVariant(VariantToTValue(p->GetVar(6))).Type(), kVarArray | kVarOleStr);
  // An empty TValue becomes an empty packet.
  EXPECT_TRUE(TValueToPacket(TValue())->Empty());
}

TEST(PacketTest, TextFormAndComparison) {
  PacketPtr p = Props({{"a", 1}});
  EXPECT_EQ(p->AsString(), R"({"a":1})");
  EXPECT_EQ(p->AsVariant().ToString(), R"({"a":1})");
  // With no text function the packet prints as "<Packet>". The JSON function is restored before
  // the comparisons below, which compare text forms.
  SetPacketTextFunc(nullptr);
  EXPECT_EQ(p->AsString(), "<Packet>");
  SetPacketTextFunc(&PacketTextAsJson);
  EXPECT_EQ(CompareVariants(Props({{"a", 1}})->AsVariant(), Props({{"a", 2}})->AsVariant()),
            kVarLessThan);
  EXPECT_EQ(CompareVariants(Props({{"a", 1}})->AsVariant(), Props({{"a", 1}})->AsVariant()),
            kVarEqual);
}

}  // namespace
}  // namespace vt

#include <thread>

namespace vt {
namespace {

// Packets and texts made on one thread and dropped on another: reference
// counts and the per-thread block caches must hold up.
TEST(PacketThreadsTest, SharedValuesAcrossThreads) {
  constexpr int kRounds = 200;
  std::vector<PacketPtr> made(kRounds);
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each packet is parsed and tagged with its round number on the producer, which is joined
      // before the readers start so that made is fully filled.
      PacketPtr p = PacketFromJSON(R"({"a":"text value","b":[1,2,{"c":"d"}],"e":2.5})");
      p->SetPropValue("i", i);
      made[i] = p;
    }
  });
  producer.join();
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // Reader t takes every fourth index from t, clones it, round-trips it through the RAW channel
    // format, checks the tag, and then drops the original.
    readers.emplace_back([&, t] {
      for (int i = t; i < kRounds; i += 4) {
        PacketPtr copy = ClonePacket(made[i]);
        RefPtr<IRawPacket> raw =
            TPacketFormatManager::GetPacketFormat("RAW")->PacketToChannelFormat(copy);
        // Rewinds so reading starts at the first byte written.
        raw->Reset();
        PacketPtr back = raw->GetAsPacket();
        if (back->GetPropValue("i").ToInt32() == i) ++ok;
        made[i].reset();  // the last reference goes here, on another thread
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok.load(), kRounds);
}

TEST(PacketThreadsTest, ViewsOutliveTheirSourceOnOtherThreads) {
  RefPtr<IRawPacket> src = NewRawPacket(0, false);
  for (int i = 0; i < 64; ++i) src->PutByte(static_cast<uint8_t>(i));
  src->Reset();
  std::vector<RefPtr<IRawPacket>> views;
  // Each clone takes the next 8 bytes, so view i starts at byte 8·i; the views must stay readable
  // after src is released.
  for (int i = 0; i < 8; ++i) views.push_back(src->GetAsPacketClone(8));
  src.reset();
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      RefPtr<IRawPacket> v = std::move(views[i]);
      sum += v->GetAsByte();
    });
  }
  for (auto& t : threads) t.join();
  // Each view's first byte is its start offset.
  EXPECT_EQ(sum.load(), 0 + 8 + 16 + 24 + 32 + 40 + 48 + 56);
}

}  // namespace
}  // namespace vt

#include "platform/thread_exit.h"

namespace vt {
namespace {

TEST(PacketThreadsTest, EndOfThreadCallbacksRunAfterTheThread) {
  static std::atomic<int> order{0};
  static int first = 0, second = 0;
  // Reset because statics keep their values across repeated runs.
  order = 0;
  std::thread t([] {
    // The lambdas capture nothing so they convert to plain function pointers, which is why order
    // and the ints are static.
    AtThreadExit([](void* p) { *static_cast<int*>(p) = ++order; }, &first);
    AtThreadExit([](void* p) { *static_cast<int*>(p) = ++order; }, &second);
  });
  t.join();
  EXPECT_EQ(second, 1);  // the later registration runs first
  EXPECT_EQ(first, 2);
}

}  // namespace
}  // namespace vt
