// PacketToObject on packets a peer could send, and registrations that name
// what does not exist: every failure names the property, and lists never
// keep part of a packet's items.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packets/object_adapter.h"
#include "packets/packet_json.h"

namespace vt {
namespace {

// Only three enumerators fit in the uint8_t, so the value 300 in the Color case has to be reported
// as out of range by name.
enum class Color : uint8_t { kRed, kGreen, kBlue };

// The list item type: a Label sent as an array makes an item fail partway through a list, after
// earlier items have already been converted.
struct Tag {
  std::string label;
  int weight = 0;
  static void DescribePacketProperties(PropertyTable<Tag>& t) {
    t.Prop("Label", &Tag::label);
    t.Prop("Weight", &Tag::weight);
  }
};

// Its only constructor takes a string, so items cannot be made from a packet; the Named case
// expects the conversion to refuse the list.
struct Named {
  std::string name;
  explicit Named(std::string n) : name(std::move(n)) {}
  static void DescribePacketProperties(PropertyTable<Named>& t) { t.Prop("Name", &Named::name); }
};

// The target of every hostile packet: scalar, enum and string properties, an owning list with a
// limit, a list of items that cannot be made, and an indexed list that can be read but not filled.
struct Inbox {
  int count = 0;
  std::vector<std::unique_ptr<Tag>> items;
  std::vector<std::unique_ptr<Named>> named;
  Color color = Color::kRed;
  // No case's packet sets After; each case checks it still holds this text after the failure.
  std::string after = "untouched";
  std::vector<int> values;
  int ValueCount() const { return static_cast<int>(values.size()); }
  int Value(int i) const { return values[static_cast<size_t>(i)]; }
  static void DescribePacketProperties(PropertyTable<Inbox>& t) {
    t.Prop("Count", &Inbox::count);
    // The limit makes four items fail as a whole; the message names the count and the limit rather
    // than a single item.
    t.Prop("Items", &Inbox::items).MaxItems(3);
    t.Prop("Named", &Inbox::named);
    t.Prop("Color", &Inbox::color);
    t.Prop("After", &Inbox::after);
    t.Prop("ValueCount", &Inbox::ValueCount);
    // The count is named but no adder is given, so reading "Values" from a packet fails, and the
    // message shows the adder's name as an empty string.
    t.Indexed("Values", &Inbox::Value).List("ValueCount");  // no adder
  }
};

TEST(ObjectAdapterTest, HostilePacketsNameThePropertyAndLeaveNoListItems) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Count":"abc"})",
       "Error setting property:Inbox.Count: Invalid value conversion: UString to Integer"},
      {R"({"Count":[1,2]})",
       "Error setting property:Inbox.Count: Invalid value conversion: Array of Variant to "
       "Int64"},
      {R"({"Color":300})",
       "Error setting property:Inbox.Color: Enumeration value out of range: 300"},
      {R"({"Items":[{"Label":"a"},{"Label":"b"},{"Label":"c"},{"Label":"d"}]})",
       "Inbox.Items: 4 items exceed the limit of 3"},
      {R"({"Items":[1,2]})", "Error setting property:Inbox.Items: a packet is needed"},
      {R"({"Items":7})", "Error setting property:Inbox.Items: a packet is needed"},
      // The second item fails: the first is not left in the list.
      {R"({"Items":[{"Label":"a"},{"Label":[1,2]}]})",
       "Error setting property:Tag.Label: Invalid value conversion: Array of Variant to String"},
      {R"({"Named":[{"Name":"a"},{"Name":"b"}]})", "Named must have default constructor Create"},
      {R"({"Values":[1,2]})",
       "Invalid or missing list adder method \"\" for indexed property \"Inbox.Values\""},
  };
  // Each case gets a fresh Inbox, so one case's partial changes cannot hide another's.
  for (const Case& c : cases) {
    Inbox in;
    // The item already there must be the only one left after every failure, including the case
    // where the first packet item converted before the second failed.
    in.items.push_back(std::make_unique<Tag>(Tag{"old", 1}));
    try {
      // An empty view is used, so every published property takes part.
      PacketToObjectWithView(PacketFromJSON(c.json), in, {}, "");
      // A non-fatal failure, so the list checks below still run when no exception came.
      ADD_FAILURE() << c.json;
    } catch (const EPacketConversionsException& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.json;
    }
    // Fatal, because indexing items[0] on the next line would be out of range if the list had been
    // emptied.
    ASSERT_EQ(in.items.size(), 1u) << c.json;
    EXPECT_EQ(in.items[0]->label, "old");
    EXPECT_EQ(in.after, "untouched") << c.json;
  }
}

// Items made from a packet need an owner: a list that does not own its
// objects would leak them.
struct Borrowing {
  // Built with false as its first argument, where the owning TagIndex elsewhere passes true; the
  // test expects this list to be refused.
  TCommonIndexList<Tag> tags{false, NoLock{}};
  static void DescribePacketProperties(PropertyTable<Borrowing>& t) {
    t.Prop("Tags", &Borrowing::tags);
  }
};

TEST(ObjectAdapterTest, ListThatDoesNotOwnItsItemsIsRefused) {
  Borrowing b;
  try {
    PacketToObjectWithView(PacketFromJSON(R"({"Tags":[{"Label":"a"},{"Label":"b"}]})"), b, {}, "");
    ADD_FAILURE();
  } catch (const EPacketConversionsException& e) {
    EXPECT_STREQ(e.what(), "Borrowing.Tags: the list does not own its items");
  }
  // The refusal comes before any item is added, so the list stays empty.
  EXPECT_EQ(b.tags.Count(), 0);
}

struct Node {
  int depth = 0;
  std::vector<std::unique_ptr<Node>> children;
  static void DescribePacketProperties(PropertyTable<Node>& t) {
    t.Prop("Depth", &Node::depth);
    t.Prop("Children", &Node::children);
  }
};

// Writing a chain that is too deep must fail. A hand-built packet of that depth must also fail on
// reading, and no children may be kept from it.
TEST(ObjectAdapterTest, NestingIsBoundedBothWays) {
  // A chain as deep as the packet readers allow converts; one level more fails.
  for (int levels : {kMaxPacketNesting - 1, kMaxPacketNesting + 5}) {
    Node root;
    Node* n = &root;
    // Makes levels nodes in all; for example, levels = 3 gives the root at depth 0, a child at 1
    // and a grandchild at 2.
    for (int i = 1; i < levels; ++i) {
      n->children.push_back(std::make_unique<Node>());
      n = n->children.back().get();
      n->depth = i;
    }
    const bool fits = levels < kMaxPacketNesting;
    PacketPtr p;
    if (fits) {
      p = ObjectToPacketWithView(root, "");
    } else {
      EXPECT_THROW(ObjectToPacketWithView(root, ""), EPacketConversionsException);
      // Built by hand, as a peer could send it.
      p = NewPacket();
      // Builds from the innermost node outward, each new packet wrapping the previous one as its
      // Children.
      for (int i = levels - 1; i >= 0; --i) {
        PacketPtr outer = NewPacket();
        outer->GetProperties()->Add("Depth", i);
        // Skips only the starting empty packet, so the innermost node has Depth and no Children.
        if (p->GetCount() > 0) outer->AddProperty("Children", PacketAsValue(p.get()));
        p = outer;
      }
    }
    Node back;
    if (fits) {
      PacketToObjectWithView(p, back, {}, "");
      int depth = 0;
      // Counts the edges down the first-child chain, which is one less than the number of nodes.
      for (Node* m = &back; !m->children.empty(); m = m->children[0].get()) ++depth;
      EXPECT_EQ(depth, levels - 1);
    } else {
      try {
        PacketToObjectWithView(p, back, {}, "");
        ADD_FAILURE();
      } catch (const EPacketConversionsException& e) {
        EXPECT_STREQ(e.what(), "Node.Children: nesting deeper than 256 levels");
      }
      // Nothing from the too-deep packet is kept in the root.
      EXPECT_TRUE(back.children.empty());
    }
  }
}

// Each registration is wrong in one way, and the test expects each fault to be reported with the
// class and property name.
struct BadRegistrations {
  int n = 2;
  std::vector<int> values = {1, 2};
  std::vector<int> others;
  std::string s;
  int Value(int i) const { return values[static_cast<size_t>(i)]; }
  int Other(int i) const { return others[static_cast<size_t>(i)]; }
  static void DescribePacketProperties(PropertyTable<BadRegistrations>& t) {
    // The mapped name for view "mapped" is empty, so converting under that view fails at S.
    t.Prop("S", &BadRegistrations::s).MapName("", "mapped");
    t.Prop("Text", &BadRegistrations::s).View("count");
    // The count property "Missing" is not registered, so the "count" view fails at Values.
    t.Indexed("Values", &BadRegistrations::Value).List("Missing").View("count");
    // No List call, so Others has no list attribute; the adapter only reports this once an indexed
    // property has been listed.
    t.Indexed("Others", &BadRegistrations::Other);
  }
};

TEST(ObjectAdapterTest, RegistrationFaultsAreReportedByName) {
  BadRegistrations b;
  try {
    // Only S is in view "mapped", so its empty mapped name is the fault reached.
    ObjectToPacketWithView(b, "mapped");
    ADD_FAILURE();
  } catch (const EPacketConversionsException& e) {
    EXPECT_STREQ(e.what(),
                 "Mapped name missing for IPacketMapNameAttribute for property "
                 "\"BadRegistrations.S\"");
  }
  try {
    ObjectToPacketWithView(b, "count");
    ADD_FAILURE();
  } catch (const EPacketConversionsException& e) {
    EXPECT_STREQ(e.what(),
                 "Missing or invalid item count property \"Missing\" for indexed property "
                 "\"BadRegistrations.Values\"");
  }
  // An adapter made directly, to show that the Others fault appears only after GetPropList.
  TIPacketViewObjPropertyAdapter adapter(b, "count");
  EXPECT_TRUE(adapter.GetProp("Others").IsEmpty());  // no indexed property listed yet
  // Listing the properties for reading is what makes the adapter see its indexed property.
  adapter.GetPropList(fromPacket);
  ASSERT_TRUE(adapter.HasIndexedProperty());
  try {
    adapter.GetProp("Others");
    ADD_FAILURE();
  } catch (const EPacketConversionsException& e) {
    EXPECT_STREQ(e.what(),
                 "[IPacketListAttribute] attribute missing for indexed property "
                 "\"BadRegistrations.Others\"");
  }
}

}  // namespace
}  // namespace vt
