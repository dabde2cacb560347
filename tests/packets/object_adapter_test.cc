/*
 * Checks the object adapter, where each type registers its properties in a static
 * DescribePacketProperties on a PropertyTable, ObjectToPacketWithView writes an object into a
 * packet, and PacketToObjectWithView fills an existing object from one. Some round trips go
 * through the binary raw packet form via ThroughWire, to test what a peer would receive. The cases
 * cover every value kind, nested objects and three kinds of list, and views that pick, rename or
 * one-way-limit properties. They also cover defaults and omission, selectors, inherited tables,
 * concurrent first use, and the plain ObjectToPacket/PacketToObject pair, which knows no views.
 */
#include "packets/object_adapter.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packets/packet_json.h"
#include "packets/raw_packet.h"

namespace vt {
namespace {

enum class Color : uint8_t { kRed, kGreen, kBlue };

// Nested in Everything both in place (home) and through a pointer (work), which must exist before
// a packet can fill it.
struct Address {
  std::string street;
  int number = 0;
  static void DescribePacketProperties(PropertyTable<Address>& t) {
    t.Prop("Street", &Address::street);
    t.Prop("Number", &Address::number);
  }
};

struct Tag {
  std::string label;
  int weight = 0;
  static void DescribePacketProperties(PropertyTable<Tag>& t) {
    t.Prop("Label", &Tag::label);
    t.Prop("Weight", &Tag::weight);
  }
};

// An owning index list, built with true; default-constructible, so it can be a member and be read
// into.
class TagIndex : public TCommonIndexList<Tag> {
 public:
  TagIndex() : TCommonIndexList<Tag>(true, NoLock{}) {}
};

// Every kind of value property, a nested object held in place and by
// pointer, the three list kinds and an indexed list.
class Everything {
 public:
  bool flag = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  TDateTime when;
  Color color = Color::kRed;
  std::string text;
  Variant any;
  // A packet-valued property; PacketPropertyIsCopiedBothWays shows that the packet and the object
  // do not share it afterwards.
  PacketPtr doc;
  std::vector<int32_t> ints;
  std::vector<std::string> words;
  std::vector<uint8_t> bytes;
  Address home;
  std::unique_ptr<Address> work;
  // The three list kinds: owning pointers, an index list, and items held by value.
  std::vector<std::unique_ptr<Tag>> owned_tags;
  TagIndex indexed_tags;
  std::deque<Tag> value_tags;

  int Score() const { return score_; }
  void SetScore(int v) { score_ = v; }
  int Doubled() const { return score_ * 2; }
  int NumberCount() const { return static_cast<int>(numbers_.size()); }
  int64_t Number(int i) const { return numbers_[static_cast<size_t>(i)]; }
  void AddNumber(int64_t v) { numbers_.push_back(v); }
  const std::vector<int64_t>& Numbers() const { return numbers_; }

  static void DescribePacketProperties(PropertyTable<Everything>& t) {
    t.Prop("Flag", &Everything::flag);
    t.Prop("I8", &Everything::i8);
    t.Prop("U16", &Everything::u16);
    t.Prop("I32", &Everything::i32);
    t.Prop("U32", &Everything::u32);
    t.Prop("I64", &Everything::i64);
    t.Prop("U64", &Everything::u64);
    t.Prop("D", &Everything::d);
    t.Prop("F", &Everything::f);
    t.Prop("When", &Everything::when);
    t.Prop("Color", &Everything::color);
    t.Prop("Text", &Everything::text);
    t.Prop("Any", &Everything::any);
    t.Prop("Doc", &Everything::doc);
    t.Prop("Ints", &Everything::ints);
    t.Prop("Words", &Everything::words);
    t.Prop("Bytes", &Everything::bytes);
    // Getter and setter together make a property that can be both written out and read back.
    t.Prop("Score", &Everything::Score, &Everything::SetScore);
    // Getter only: written out as twice Score, but never set from a packet.
    t.Prop("Doubled", &Everything::Doubled);
    t.Prop("Home", &Everything::home);
    t.Prop("Work", &Everything::work);
    t.Prop("OwnedTags", &Everything::owned_tags);
    t.Prop("IndexedTags", &Everything::indexed_tags);
    t.Prop("ValueTags", &Everything::value_tags);
    t.Prop("NumberCount", &Everything::NumberCount);
    // The count comes from the registered NumberCount property, and AddNumber appends each item
    // read, so reading adds after any numbers already held.
    t.Indexed("Numbers", &Everything::Number)
        .List("NumberCount", "AddNumber", &Everything::AddNumber);
  }

 private:
  // Reached only through Score and SetScore.
  int score_ = 0;
  std::vector<int64_t> numbers_;
};

// The packet as a peer gets it: written in the binary form and read back.
PacketPtr ThroughWire(const PacketPtr& p) {
  // After Reset, GetAsPacket reads back what PutPacket wrote, so the result has passed through the
  // encoded form.
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  raw->PutPacket(p);
  raw->Reset();
  return raw->GetAsPacket();
}

// The values sit at the edges of their types: u32 above the int32 range, i64 beyond 32 bits, u16
// and u64 at their maxima, and text with non-ASCII bytes. The three lists use distinct labels and
// weights (0–2, 10–12, 20–22), so a mix-up between lists shows.
std::unique_ptr<Everything> Filled() {
  auto e = std::make_unique<Everything>();
  e->flag = true;
  e->i8 = -5;
  e->u16 = 65535;
  e->i32 = -123456;
  e->u32 = 4000000000u;
  e->i64 = -9000000000000LL;
  e->u64 = UINT64_MAX;
  e->d = 2.5;
  e->f = 0.25f;
  e->when = {45000.5};
  e->color = Color::kBlue;
  e->text = "h\xc3\xa9llo";
  e->any = Variant(int64_t{77});
  e->doc = NewPacket();
  e->doc->GetProperties()->Add("k", 1);
  e->ints = {1, -2, 3};
  e->words = {"a", "b"};
  e->bytes = {0, 255};
  // Score 21 makes the read-only Doubled 42.
  e->SetScore(21);
  e->home = {"Main", 1};
  e->work = std::make_unique<Address>(Address{"Side", 2});
  for (int i = 0; i < 3; ++i) {
    e->owned_tags.push_back(std::make_unique<Tag>(Tag{"o" + std::to_string(i), i}));
    // The owning index list takes the raw pointer.
    e->indexed_tags.Add(new Tag{"x" + std::to_string(i), 10 + i});
    e->value_tags.push_back(Tag{"v" + std::to_string(i), 20 + i});
  }
  e->AddNumber(5);
  e->AddNumber(-6);
  return e;
}

void ExpectTagsEqual(const std::vector<std::pair<std::string, int>>& want,
                     const std::vector<const Tag*>& got) {
  // Fatal, so the loop below never indexes past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]->label, want[i].first) << i;
    EXPECT_EQ(got[i]->weight, want[i].second) << i;
  }
}

// Turns any of the three list kinds into item addresses: index lists yield raw pointers, owning
// containers yield smart pointers read with get(), and value containers yield items whose address
// is taken.
template <class L>
std::vector<const Tag*> TagsOf(const L& list) {
  std::vector<const Tag*> out;
  for (const auto& t : list) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(t)>>)
      out.push_back(t);
    else if constexpr (requires { t.get(); })
      out.push_back(t.get());
    else
      out.push_back(&t);
  }
  return out;
}

TEST(ObjectAdapterTest, EveryPropertyKindRoundTripsThroughTheViewAdapter) {
  auto src = Filled();
  PacketPtr p = ObjectToPacketWithView(*src, "");
  PacketPtr wire = ThroughWire(p);
  Everything dst;
  // Objects are filled in place, so the pointer must already hold an Address for Work to be read.
  dst.work = std::make_unique<Address>();
  PacketToObjectWithView(wire, dst, {}, "");
  EXPECT_EQ(dst.flag, true);
  EXPECT_EQ(dst.i8, -5);
  EXPECT_EQ(dst.u16, 65535);
  EXPECT_EQ(dst.i32, -123456);
  EXPECT_EQ(dst.u32, 4000000000u);
  EXPECT_EQ(dst.i64, -9000000000000LL);
  EXPECT_EQ(dst.u64, UINT64_MAX);
  EXPECT_EQ(dst.d, 2.5);
  EXPECT_EQ(dst.f, 0.25f);
  // TDateTime is compared through its stored double.
  EXPECT_EQ(dst.when.Value, 45000.5);
  EXPECT_EQ(dst.color, Color::kBlue);
  EXPECT_EQ(dst.text, "h\xc3\xa9llo");
  EXPECT_EQ(dst.any.ToInt64(), 77);
  ASSERT_TRUE(dst.doc);
  EXPECT_EQ(dst.doc->GetPropValue("k").ToInt32(), 1);
  EXPECT_EQ(dst.ints, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(dst.words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(dst.Score(), 21);
  EXPECT_EQ(dst.home.street, "Main");
  EXPECT_EQ(dst.home.number, 1);
  EXPECT_EQ(dst.work->street, "Side");
  EXPECT_EQ(dst.work->number, 2);
  ExpectTagsEqual({{"o0", 0}, {"o1", 1}, {"o2", 2}}, TagsOf(dst.owned_tags));
  ExpectTagsEqual({{"x0", 10}, {"x1", 11}, {"x2", 12}}, TagsOf(dst.indexed_tags));
  ExpectTagsEqual({{"v0", 20}, {"v1", 21}, {"v2", 22}}, TagsOf(dst.value_tags));
  EXPECT_EQ(dst.Numbers(), (std::vector<int64_t>{5, -6}));
  // Read-only properties go out but are not read back.
  EXPECT_EQ(p->GetPropValue("Doubled").ToInt32(), 42);
}

// Objects are filled in place, never made: a null one cannot take a packet.
// The properties before it are stored, those after it are left as they were.
TEST(ObjectAdapterTest, NullNestedObjectStopsTheConversionThere) {
  auto src = Filled();
  PacketPtr p = ObjectToPacketWithView(*src, "");
  Everything dst;
  try {
    PacketToObjectWithView(p, dst, {}, "");
    FAIL();
  } catch (const EPacketConversionsException& e) {
    EXPECT_STREQ(e.what(),
                 "Error setting property:Everything.Work: Invalid WRITE property type - "
                 "Work:Address");
  }
  EXPECT_EQ(dst.home.street, "Main");
  EXPECT_TRUE(dst.owned_tags.empty());
  // Read out, a null object is an empty packet.
  PacketPtr out = ObjectToPacketWithView(dst, "");
  EXPECT_TRUE(out->GetProperties()->Exists("Work"));
  EXPECT_TRUE(out->GetPropValue("Work").IsEmpty());
}

// Changing the source after writing leaves the packet's k at 1, and changing that packet after
// reading leaves the object's k at 1, so neither side shares the packet.
TEST(ObjectAdapterTest, PacketPropertyIsCopiedBothWays) {
  auto src = Filled();
  PacketPtr p = ObjectToPacketWithView(*src, "");
  src->doc->GetProperties()->Add("k", 2);
  // Takes the nested packet back out of the Doc property value.
  PacketPtr doc = VarToPacket(p->GetPropValue("Doc"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetPropValue("k").ToInt32(), 1);
  Everything dst;
  dst.work = std::make_unique<Address>();
  PacketToObjectWithView(p, dst, {}, "");
  doc->GetProperties()->Add("k", 3);
  EXPECT_EQ(dst.doc->GetPropValue("k").ToInt32(), 1);
}

TEST(ObjectAdapterTest, ListsGainItemsAndKeepTheirOwn) {
  auto src = Filled();
  PacketPtr p = ObjectToPacketWithView(*src, "");
  Everything dst;
  dst.work = std::make_unique<Address>();
  dst.owned_tags.push_back(std::make_unique<Tag>(Tag{"kept", 9}));
  PacketToObjectWithView(p, dst, {}, "");
  // Reading appends after the existing item rather than replacing the list.
  ExpectTagsEqual({{"kept", 9}, {"o0", 0}, {"o1", 1}, {"o2", 2}}, TagsOf(dst.owned_tags));
}

// Lists of zero, one and two items, and a lone item with no properties,
// which as a packet is an empty packet standing alone.
TEST(ObjectAdapterTest, ShortListsRoundTrip) {
  struct Bare {
    std::string name;
    static void DescribePacketProperties(PropertyTable<Bare>& t) {
      // With an empty name the item has no properties at all, which is the lone-empty-packet case
      // the loop covers with {""} and {"", ""}.
      t.Prop("Name", &Bare::name).OmitIfEmpty();
    }
  };
  struct Holder {
    std::vector<std::unique_ptr<Bare>> items;
    std::vector<std::string> words;
    static void DescribePacketProperties(PropertyTable<Holder>& t) {
      t.Prop("Items", &Holder::items);
      t.Prop("Words", &Holder::words);
    }
  };
  for (const std::vector<std::string>& names :
       std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b"}, {""}, {"", ""}}) {
    Holder src;
    for (const std::string& n : names) src.items.push_back(std::make_unique<Bare>(Bare{n}));
    src.words = names;
    PacketPtr p = ThroughWire(ObjectToPacketWithView(src, ""));
    Holder dst;
    PacketToObjectWithView(p, dst, {}, "");
    // On failure, prints the packet as JSON to show how the list was encoded.
    ASSERT_EQ(dst.items.size(), names.size()) << PacketAsJSON(p, false, false);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(dst.items[i]->name, names[i]);
    EXPECT_EQ(dst.words, names);
  }
}

// The README's example, as written there.
struct User {
  std::string name;
  std::string password;
  static void DescribePacketProperties(PropertyTable<User>& t) {
    t.Prop("Name", &User::name);
    // Excluded: never written under the default view.
    t.Prop("Password", &User::password).Exclude();
  }
};
struct Server {
  std::string host;
  int port = 12009;
  std::vector<std::unique_ptr<User>> users;  // User registers too
  static void DescribePacketProperties(vt::PropertyTable<Server>& t) {
    // Renamed to "address" under view "web", where it is the only property written; Port is
    // omitted as equal to its default, and Users is not in that view.
    t.Prop("Host", &Server::host).MapName("address", "web");
    t.Prop("Port", &Server::port).Default(12009);
    // Only Name is written, as "login". The one-user list comes out as a lone object rather than
    // an array, as the second expectation shows.
    t.Prop("Users", &Server::users).Select("Name", "login").MaxItems(500);
  }
};

TEST(ObjectAdapterTest, ReadmeExample) {
  Server server{"h", 12009, {}};
  server.users.push_back(std::make_unique<User>(User{"ann", "pw"}));
  EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(server, "web"), false, false),
            R"({"address":"h"})");
  EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(server, ""), false, false),
            R"({"Host":"h","Users":{"login":"ann"}})");
}

// Views, exclusion and mapped names.
struct Account {
  std::string login;
  std::string password;
  std::string note;
  int level = 3;
  bool active = true;
  std::string hidden;
  static void DescribePacketProperties(PropertyTable<Account>& t) {
    // Written as "user" under view "web"; view names match regardless of case, as the "WEB" case
    // shows.
    t.Prop("Login", &Account::login).MapName("user", "web");
    t.Prop("Password", &Account::password).Exclude().View("admin");
    // Omitted when empty, and in view "web" for writing only, so a packet's Note is ignored when
    // read under that view.
    t.Prop("Note", &Account::note).OmitIfEmpty().View("web", {toPacket});
    // Level and Active are left out when equal to these defaults and are set back to them when a
    // packet lacks them.
    t.Prop("Level", &Account::level).Default(3);
    t.Prop("Active", &Account::active).Default(true);
    // Marked Public only, which under the default view is not enough to be written.
    t.Prop("Hidden", &Account::hidden).Public();
  }
};

TEST(ObjectAdapterTest, ViewsDecideWhichPropertiesTakePart) {
  Account a{"bob", "secret", "hi", 5, false, "h"};
  struct Case {
    const char* view;
    const char* want_json;
  } cases[] = {
      // No view: published properties unless excluded; public ones need an attribute.
      {"", R"({"Login":"bob","Note":"hi","Level":5,"Active":false})"},
      {"admin", R"({"Password":"secret"})"},
      {"WEB", R"({"user":"bob","Note":"hi"})"},
      {"none", R"([])"},
  };
  // A view naming no property yields an empty packet, printed as [].
  for (const Case& c : cases)
    EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(a, c.view), false, false), c.want_json) << c.view;
}

TEST(ObjectAdapterTest, ViewForOneDirectionIsNotReadBack) {
  PacketPtr p = PacketFromJSON(R"({"user":"ann","Note":"n"})");
  Account a;
  PacketToObjectWithView(p, a, {}, "web");
  EXPECT_EQ(a.login, "ann");
  EXPECT_EQ(a.note, "");  // Note is in "web" for toPacket only
}

TEST(ObjectAdapterTest, EmptyAndDefaultValuesAreOmittedAndDefaultsRestored) {
  // Every property but Login is empty, excluded or at its default, so only Login is written.
  Account a{"bob", "", "", 3, true, ""};
  EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(a, ""), false, false), R"({"Login":"bob"})");
  Account b{"x", "", "", 9, false, ""};
  // b's level 9 and active false are reset to their defaults because the packet lacks them.
  PacketToObjectWithView(PacketFromJSON(R"({"Login":"bob"})"), b, {}, "");
  EXPECT_EQ(b.level, 3);
  EXPECT_TRUE(b.active);
}

// A selective adapter on a nested object and on list items: only the
// selected properties, renamed.
struct Team {
  Address base;
  std::vector<std::unique_ptr<Tag>> tags;
  static void DescribePacketProperties(PropertyTable<Team>& t) {
    // Only Street takes part, as "s"; the number is neither written nor read, so dst.base.number
    // keeps its 1.
    t.Prop("Base", &Team::base).Select("Street", "s");
    t.Prop("Tags", &Team::tags).Select("Label", "l").Select("Weight", "w");
  }
};

TEST(ObjectAdapterTest, SelectorsRenameNestedProperties) {
  Team src;
  src.base = {"Elm", 7};
  src.tags.push_back(std::make_unique<Tag>(Tag{"t", 4}));
  src.tags.push_back(std::make_unique<Tag>(Tag{"u", 5}));
  PacketPtr p = ObjectToPacketWithView(src, "");
  EXPECT_EQ(PacketAsJSON(p, false, false),
            R"({"Base":{"s":"Elm"},"Tags":[{"l":"t","w":4},{"l":"u","w":5}]})");
  Team dst;
  dst.base.number = 1;
  PacketToObjectWithView(p, dst, {}, "");
  EXPECT_EQ(dst.base.street, "Elm");
  EXPECT_EQ(dst.base.number, 1);
  ExpectTagsEqual({{"t", 4}, {"u", 5}}, TagsOf(dst.tags));
}

// A class whose "AsPacket" property speaks for it inside lists.
struct Custom {
  int n = 0;
  // Under the property name AsPacket, this packet is written for the item inside a list in place
  // of N.
  PacketPtr AsPacket() const { return NewPacketOf("custom", n); }
  static void DescribePacketProperties(PropertyTable<Custom>& t) {
    t.Prop("N", &Custom::n);
    t.Prop("AsPacket", &Custom::AsPacket);
  }
};

TEST(ObjectAdapterTest, ItemsSpeakThroughAsPacket) {
  struct Box {
    std::vector<Custom> items;
    static void DescribePacketProperties(PropertyTable<Box>& t) { t.Prop("Items", &Box::items); }
  };
  Box b;
  b.items = {Custom{1}, Custom{2}};
  EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(b, ""), false, false),
            R"({"Items":[{"custom":1},{"custom":2}]})");
}

// A derived class takes its base's table; an owning list of the base makes
// its items as the derived class when told to.
struct Shape {
  // Virtual, so that deleting a Circle held by a unique_ptr<Shape> in Drawing runs the Circle
  // destructor.
  virtual ~Shape() = default;
  std::string id;
  static void DescribePacketProperties(PropertyTable<Shape>& t) { t.Prop("Id", &Shape::id); }
};
struct Circle : Shape {
  double radius = 0;
  static void DescribePacketProperties(PropertyTable<Circle>& t) {
    // Takes Shape's properties into Circle's table, so an error on Id is named after Shape.
    t.Inherit<Shape>();
    t.Prop("Radius", &Circle::radius);
  }
};
struct Drawing {
  std::vector<std::unique_ptr<Shape>> shapes;
  static void DescribePacketProperties(PropertyTable<Drawing>& t) {
    // Items read into this list of Shape are made as Circle; the dynamic_cast below checks this.
    t.Prop("Shapes", &Drawing::shapes).ItemClass<Circle>();
  }
};

TEST(ObjectAdapterTest, InheritedPropertiesAndItemClass) {
  Circle c;
  c.id = "c1";
  c.radius = 2;
  EXPECT_EQ(PacketAsJSON(ObjectToPacketWithView(c, ""), false, false), R"({"Id":"c1","Radius":2})");
  Circle back;
  PacketToObjectWithView(PacketFromJSON(R"({"Id":"c2","Radius":3})"), back, {}, "");
  EXPECT_EQ(back.id, "c2");
  EXPECT_EQ(back.radius, 3);
  try {
    PacketToObjectWithView(PacketFromJSON(R"({"Id":[1,2]})"), back, {}, "");
    ADD_FAILURE();
  } catch (const EPacketConversionsException& e) {
    // Named after the class that declares the property.
    EXPECT_EQ(std::string(e.what()).rfind("Error setting property:Shape.Id: ", 0), 0u) << e.what();
  }
  Drawing d;
  PacketToObjectWithView(PacketFromJSON(R"({"Shapes":[{"Id":"a","Radius":1},{"Id":"b"}]})"), d, {},
                         "");
  ASSERT_EQ(d.shapes.size(), 2u);
  auto* first = dynamic_cast<Circle*>(d.shapes[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "a");
  EXPECT_EQ(first->radius, 1);
}

// Tables are built on first use, which may come from several threads at
// once; each thread keeps its own property lists.
struct FirstUsedByThreads {
  int n = 0;
  std::vector<Tag> tags;
  static void DescribePacketProperties(PropertyTable<FirstUsedByThreads>& t) {
    t.Prop("N", &FirstUsedByThreads::n);
    // Tags is the only property in view "v", so on odd rounds N stays 0 and each tag arrives
    // without its properties, leaving weight 0.
    t.Prop("Tags", &FirstUsedByThreads::tags).View("v");
  }
};

TEST(ObjectAdapterTest, ConcurrentConversionsOfSeparateObjects) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 20; ++i) {
        FirstUsedByThreads src{t * 100 + i, {Tag{"a", i}, Tag{"b", t}}};
        FirstUsedByThreads dst;
        PacketToObjectWithView(ObjectToPacketWithView(src, i % 2 ? "v" : ""), dst, {},
                               i % 2 ? "v" : "");
        // Under "v" the items are there but their properties are not.
        if (dst.tags.size() == 2 && dst.tags[1].weight == (i % 2 ? 0 : t) &&
            dst.n == (i % 2 ? 0 : src.n))
          ++ok[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{20, 20, 20, 20}));
}

// A list type that matches two kinds is taken as the first of them.
class HybridList : public TCommonIndexList<Tag> {
 public:
  using value_type = Tag;
  HybridList() : TCommonIndexList<Tag>(true, NoLock{}) {}
  // The base was built as owning, so it holds the new Tag.
  void push_back(Tag t) { Add(new Tag(std::move(t))); }
  size_t size() const { return static_cast<size_t>(Count()); }
};

TEST(ObjectAdapterTest, ListKindsAreRecognisedInOrder) {
  EXPECT_EQ(object_registry_detail::kListKind<std::vector<std::unique_ptr<Tag>>>, 1);
  EXPECT_EQ(object_registry_detail::kListKind<std::list<std::unique_ptr<Tag>>>, 1);
  EXPECT_EQ(object_registry_detail::kListKind<TagIndex>, 2);
  EXPECT_EQ(object_registry_detail::kListKind<TCommonIndexList<Tag>>, 2);
  EXPECT_EQ(object_registry_detail::kListKind<HybridList>, 2);
  EXPECT_EQ(object_registry_detail::kListKind<std::vector<Tag>>, 3);
  EXPECT_EQ(object_registry_detail::kListKind<std::list<Tag>>, 3);
  // Items of int, whether held by value or by unique_ptr, are kind 0.
  EXPECT_EQ(object_registry_detail::kListKind<std::vector<int>>, 0);
  EXPECT_EQ(object_registry_detail::kListKind<std::vector<std::unique_ptr<int>>>, 0);
}

TEST(ObjectAdapterTest, PlainAdapterRefusesObjectsAndAppliesDefaults) {
  Account a{"bob", "pw", "", 3, true, "h"};
  // The plain adapter knows no views: everything public goes, defaults too.
  EXPECT_EQ(PacketAsJSON(ObjectToPacket(a), false, false),
            R"({"Login":"bob","Password":"pw","Note":"","Level":3,"Active":true,"Hidden":"h"})");
  Account b{"x", "", "", 9, false, ""};
  // The plain reader also restores defaults for properties the packet lacks: level 9 becomes 3,
  // and active becomes true.
  PacketToObject(PacketFromJSON(R"({"Note":"n"})"), b);
  EXPECT_EQ(b.note, "n");
  EXPECT_EQ(b.level, 3);
  EXPECT_TRUE(b.active);
  Team t;
  try {
    // The plain adapter refuses a nested object property and names it as Base:Address.
    ObjectToPacket(t);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid READ property type - Base:Address");
  }
}

}  // namespace
}  // namespace vt
