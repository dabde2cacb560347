/*
 * Tests the sorted index lists TIntIndex, TStrIndex and TStrIntfIndex. Each keeps objects ordered
 * by a key taken from KeyOf or from an OnGetValue callback, and finds them by bisection. The tests
 * cover duplicate policies, insert positions, ownership (owning lists destroy plain objects and
 * release counted ones), and update mode, which appends unsorted and sorts on lookup or at the
 * last EndUpdate. They also cover removal by object and by key, assertion messages, the
 * find-or-create OnValue, capacity, the list lock, and case folding of string keys. Item counts
 * its own destruction, so tests can see what a list frees.
 */
#include "common/lib/object_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/lib/intf_index.h"

namespace vt {
namespace {

// An object whose key can be changed behind the list's back.
struct Item {
  // d is an optional counter the destructor increments; a null counter is skipped.
  explicit Item(int k, std::string n = "", int* d = nullptr)
      : key(k), name(std::move(n)), destroyed(d) {}
  virtual ~Item() {
    if (destroyed) ++*destroyed;
  }
  // Plain mutable fields: tests change key after Add to put an object out of order.
  int key;
  std::string name;
  int* destroyed;
};

// The key is read from the item each time, so changing Item::key after Add leaves the list out of
// order.
class ItemIndex : public TIntIndex<Item> {
 public:
  using TIntIndex<Item>::TIntIndex;

 protected:
  int32_t KeyOf(Item* item) override { return item->key; }
};

// An item that follows the release rule.
class CountedItem : public Item, public InterfacedObject<IRefCnt> {
 public:
  using Item::Item;
  // Forwards to InterfacedObject's Release, which drops one reference and destroys the object at
  // zero.
  void ReleaseRef() override { Release(); }
};

// Returns the names in list order, which is key order outside update mode.
std::vector<std::string> Names(ItemIndex& list) {
  std::vector<std::string> out;
  for (Item* item : list) out.push_back(item->name);
  return out;
}

TEST(TIndexListTest, DuplicatePolicies) {
  // FindRange's end_index is the last index of the run of equal keys, so after low is added at
  // index 0 it equals count.
  struct Case {
    TDuplicates policy;
    int second_result;  // -2: raises; dupAccept inserts where the search stopped
    int count;
  } cases[] = {{dupIgnore, -1, 1}, {dupAccept, 0, 2}, {dupError, -2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ItemIndex list(false);
    list.SetDuplicates(c.policy);
    Item a(5, "a"), b(5, "b"), low(1, "low");
    EXPECT_EQ(list.Add(&a), 0);
    // Under dupError the exception leaves the list as it was, with one item.
    if (c.second_result == -2) {
      try {
        list.Add(&b);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Attempt to add duplicate object!");
      }
    } else {
      EXPECT_EQ(list.Add(&b), c.second_result);
    }
    EXPECT_EQ(list.Count(), c.count);
    EXPECT_EQ(list.Add(&low), 0);
    int index = -1, end_index = -1, len = -1;
    EXPECT_TRUE(list.FindRange(5, index, end_index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(end_index, c.count);
    // Find's len is the run length, and it is 0 for a missing key.
    EXPECT_TRUE(list.Find(5, index, len));
    EXPECT_EQ(len, c.count);
    EXPECT_FALSE(list.Find(3, index, len));
    EXPECT_EQ(len, 0);
  }
}

// The bisection stops at the first equal item it meets, not at the first of
// the run.
TEST(TIndexListTest, FindInARunStopsWhereTheBisectionMeetsIt) {
  // With five equal keys, the first probe over indices 0 to 4 lands on 2.
  ItemIndex list(true);
  list.SetDuplicates(dupAccept);
  for (int i = 0; i < 5; ++i) list.Add(new Item(1, std::to_string(i)));
  int index = -1;
  EXPECT_TRUE(list.Find(1, index));
  EXPECT_EQ(index, 2);
}

TEST(TIndexListTest, EmptyListFindsNothing) {
  ItemIndex list(false);
  int index = -1;
  EXPECT_FALSE(list.Find(42, index));
  // For a missing key, index is the insert position, which is 0 in an empty list.
  EXPECT_EQ(index, 0);
  int visited = 0;
  for (Item* item : list) {
    (void)item;
    ++visited;
  }
  EXPECT_EQ(visited, 0);
  // A non-null sentinel proves that TryGetValue writes nullptr on a miss.
  Item* found = reinterpret_cast<Item*>(1);
  EXPECT_FALSE(list.TryGetValue(42, found));
  EXPECT_EQ(found, nullptr);
}

TEST(TIndexListTest, InsertPositionKeepsOrder) {
  ItemIndex list(true);
  // Each Add inserts at its bisection position, so keys come out sorted whatever the order of
  // adding.
  for (int k : {50, 10, 40, 20, 30}) list.Add(new Item(k, std::to_string(k)));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"10", "20", "30", "40", "50"}));
  int index = -1;
  EXPECT_FALSE(list.Find(35, index));
  // 35 would go after 10, 20 and 30, at index 3.
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(list.Exists(40));
  EXPECT_FALSE(list.Exists(41));
  // Five items, so 5 is one past the end.
  EXPECT_THROW(list.GetItem(5), ArgumentOutOfRange);
  EXPECT_THROW(list.GetItem(-1), ArgumentOutOfRange);
}

TEST(TIndexListTest, OwningListDestroysPlainObjectsAndReleasesCountedOnes) {
  int destroyed = 0;
  {
    ItemIndex plain(true);
    plain.Add(new Item(1, "", &destroyed));
    plain.Add(new Item(2, "", &destroyed));
    // Delete destroys the object because the list owns it.
    plain.Delete(0);
    EXPECT_EQ(destroyed, 1);
    Item* extracted = plain.ExtractByIndex(0);  // extraction does not free
    EXPECT_EQ(destroyed, 1);
    // The extracted item is no longer in the list, so the caller deletes it; the list is then
    // empty when it goes out of scope.
    delete extracted;
  }
  EXPECT_EQ(destroyed, 2);

  destroyed = 0;
  auto* shared = new CountedItem(7, "", &destroyed);
  RefPtr<IRefCnt> other_owner(shared);  // count 1
  // Add does not add a reference itself: the caller adds the one the list will later release.
  shared->AddRef();                     // the list's reference, count 2
  {
    ItemIndex counted(true);
    counted.Add(shared);
    // Remove releases only the list's reference, so the object lives on through other_owner.
    counted.Remove(shared);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(shared->RefCount(), 1);
    auto* only_list = new CountedItem(8, "", &destroyed);
    // This item's only reference is the list's, so the list's destruction destroys it.
    only_list->AddRef();
    counted.Add(only_list);
  }  // the list's destruction releases the last reference of the second one
  EXPECT_EQ(destroyed, 1);
  other_owner.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(TIndexListTest, UpdateModeAppendsAndSortsOnLookup) {
  ItemIndex list(true);
  // Update mode nests: only the outer EndUpdate rebuilds the index.
  list.BeginUpdate();
  list.BeginUpdate();
  for (int k : {30, 10, 20}) list.Add(new Item(k, std::to_string(k)));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"30", "10", "20"}));
  // BuildCount counts sorts; none has run yet while items are only appended.
  EXPECT_EQ(list.BuildCount(), 0u);
  Item* found = nullptr;
  EXPECT_TRUE(list.TryGetValue(10, found));  // the lookup sorts first
  EXPECT_EQ(found->name, "10");
  EXPECT_EQ(list.BuildCount(), 1u);
  // Removal by key is refused in update mode even after the lookup sorted the list.
  EXPECT_THROW(list.Remove(20), Exception);
  list.Add(new Item(5, "5"));
  list.EndUpdate();  // nested: only counts
  EXPECT_EQ(list.BuildCount(), 1u);
  list.EndUpdate();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"5", "10", "20", "30"}));
  EXPECT_EQ(list.BuildCount(), 2u);
  try {
    list.BeginUpdate();
    // Still refused while updating; the EndUpdate after the catch balances this BeginUpdate.
    list.Remove(5);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't remove by key");
  }
  list.EndUpdate();
}

// The quicksort is not stable; de-duplication keeps whichever equal key the
// sort put first. For these three items that is the one added last.
TEST(TIndexListTest, RebuildKeepsTheFirstOfEqualKeysAfterTheSort) {
  int destroyed = 0;
  ItemIndex list(true);
  list.BeginUpdate();
  list.Add(new Item(2, "x1", &destroyed));
  list.Add(new Item(1, "y", &destroyed));
  list.Add(new Item(2, "x2", &destroyed));
  list.EndUpdate();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"y", "x2"}));
  // The dropped duplicate, x1, is destroyed because the list owns it.
  EXPECT_EQ(destroyed, 1);

  ItemIndex accept(true);
  accept.SetDuplicates(dupAccept);
  // Under dupAccept, BuildIndex keeps both items with key 3, in the order the sort left them: c
  // before a.
  std::vector<Item*> source{new Item(3, "a"), new Item(1, "b"), new Item(3, "c"), new Item(2, "d")};
  accept.BuildIndex(source);
  EXPECT_EQ(Names(accept), (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST(TIndexListTest, AddingTheSameObjectTwice) {
  ItemIndex owning(true);
  owning.SetDuplicates(dupAccept);
  auto* item = new Item(4);
  EXPECT_EQ(owning.Add(item), 0);
  // An owning list does not store one object twice, even under dupAccept.
  EXPECT_EQ(owning.Add(item), 0);
  EXPECT_EQ(owning.Count(), 1);

  ItemIndex updating(false);
  Item other(4);
  updating.BeginUpdate();
  EXPECT_EQ(updating.Add(&other), 0);
  // An identity check in update mode refuses the same object, and Add returns -1.
  EXPECT_EQ(updating.Add(&other), -1);  // identity check in update mode
  updating.EndUpdate();
}

TEST(TIndexListTest, RemoveByObjectFromAHundredItemsUsesTheKey) {
  std::vector<Item> items;
  // Reserving first keeps the items from moving while the list holds pointers to them.
  items.reserve(150);
  for (int i = 0; i < 150; ++i) items.emplace_back(i * 10);
  ItemIndex list(false);
  for (Item& item : items) list.Add(&item);

  // Key changed to one the search does not find: removed by identity.
  items[10].key = 5;
  list.Remove(&items[10]);
  EXPECT_EQ(list.Count(), 149);
  EXPECT_EQ(list.IndexOf(&items[10]), -1);

  // Key changed to another object's key: the search finds that object, which
  // is not this one, so nothing is removed.
  items[20].key = 300;
  // The key search lands on items[30], whose key is 300. That is another object, so nothing is
  // removed and no identity scan follows.
  list.Remove(&items[20]);
  EXPECT_EQ(list.Count(), 149);
  EXPECT_NE(list.IndexOf(&items[20]), -1);
  EXPECT_NE(list.IndexOf(&items[30]), -1);

  // Below 100 items the identity search always applies.
  ItemIndex small(false);
  Item a(1), b(2);
  small.Add(&a);
  small.Add(&b);
  b.key = 1;
  // b now shares a's key, yet the identity search removes b and not a.
  small.Remove(&b);
  EXPECT_EQ(small.Count(), 1);
  EXPECT_EQ(small.GetItem(0), &a);
}

TEST(TIndexListTest, RemoveByKeyTakesTheWholeRun) {
  ItemIndex list(true);
  list.SetDuplicates(dupAccept);
  for (int k : {1, 2, 2, 2, 3}) list.Add(new Item(k));
  // All three items with key 2 go, and the owning list destroys them.
  list.Remove(2);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_FALSE(list.Exists(2));
}

TEST(TIndexListTest, AssertionsAndMissingKeyFunction) {
  ItemIndex accept(false);
  accept.SetDuplicates(dupAccept);
  Item* out = nullptr;
  try {
    // A dupAccept list refuses TryGetValue, because one key may match several items.
    accept.TryGetValue(1, out);
    ADD_FAILURE();
  } catch (const AssertionFailed& e) {
    EXPECT_STREQ(
        e.what(),
        "List allow duplicates - Use OnValue instead (common\\lib\\uObjectIndex, line 1125)");
  }

  ItemIndex list(true);
  try {
    // The creator returns an item with key 6 for key 5, which fails the key assertion.
    list.OnValue(5, nullptr, [] { return new Item(6); });
    ADD_FAILURE();
  } catch (const AssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Invalid index key (common\\lib\\uObjectIndex, line 1005)");
  }

  class NoKey : public TIntIndex<Item> {
   public:
    NoKey() : TIntIndex<Item>(false) {}
  } no_key;
  Item item(1);
  try {
    // Without a KeyOf override or an OnGetValue callback, Add has no way to get a key and throws.
    no_key.Add(&item);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Function _Value must be overriden or OnGetValue must be set.");
  }
  // Once the callback is set, the same Add succeeds.
  no_key.SetOnGetValue([](TIndexList<int32_t, Item>*, Item* i) { return i->key; });
  EXPECT_EQ(no_key.Add(&item), 0);
}

TEST(TIndexListTest, OnValueFindsOrCreatesUnderOneLock) {
  ItemIndex list(true);
  list.SetDuplicates(dupAccept);
  list.Add(new Item(1, "a"));
  list.Add(new Item(1, "b"));
  std::vector<std::string> seen;
  // Both items with key 1 are visited, and OnValue returns true; the creator is not called when
  // the key exists.
  EXPECT_TRUE(list.OnValue(
      1, [&](Item* i) { seen.push_back(i->name); }, [] { return new Item(1, "never"); }));
  EXPECT_EQ(seen.size(), 2u);
  // For a missing key, OnValue calls the creator, inserts its item in key order (0 goes first) and
  // returns false.
  EXPECT_FALSE(list.OnValue(0, nullptr, [&] {
    // The lock is re-entrant: the creator may read the list.
    EXPECT_EQ(list.Count(), 2);
    return new Item(0, "made");
  }));
  EXPECT_EQ(list.GetItem(0)->name, "made");
  // A creator returning nullptr adds nothing, so the count stays 3.
  EXPECT_FALSE(list.OnValue(9, nullptr, [] { return nullptr; }));
  EXPECT_EQ(list.Count(), 3);
  int n = 0;
  list.ForEach([&](Item*) { ++n; });
  EXPECT_EQ(n, 3);
  // FindValue returns the first item the predicate accepts, or nullptr if there is none.
  EXPECT_EQ(list.FindValue([](Item* i) { return i->name == "b"; })->name, "b");
  EXPECT_EQ(list.FindValue([](Item*) { return false; }), nullptr);
}

TEST(TIndexListTest, ClearGivesBackLargeStorage) {
  ItemIndex list(true);
  for (int i = 0; i < 40; ++i) list.Add(new Item(i));
  // After 40 items, Clear gives the storage back and capacity drops to 0.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  list.SetCapacity(8);
  for (int i = 0; i < 3; ++i) list.Add(new Item(i));
  // Capacity after SetCapacity(8) and three Adds; Clear keeps this smaller storage.
  const int capacity = list.Capacity();
  list.Clear();
  EXPECT_EQ(list.Capacity(), capacity);
  list.SetCapacity(2);  // never shrinks
  EXPECT_EQ(list.Capacity(), capacity);
}

TEST(TIndexListTest, ListLockIsNamedAfterTheListClass) {
  ItemIndex list(false);
  RefPtr<IReadWriteSyncEx> lock = list.GetLock();
  ASSERT_TRUE(lock);
  // The default lock is a TXSimpleRWSync whose section carries the derived class's name.
  EXPECT_EQ(static_cast<TXSimpleRWSync*>(lock.get())->Section().Name(), "ItemIndex");
  // With NoLock the list has no lock: GetLock returns null.
  ItemIndex unlocked(false, NoLock{});
  EXPECT_FALSE(unlocked.GetLock());
  unlocked.Lock();  // no lock: does nothing
  unlocked.Unlock();
}

struct Plain {
  std::string text;
};

class TextIndex : public TStrIndex<Plain> {
 public:
  // Non-owning; the default duplicate policy and case handling of TStrIndex apply.
  TextIndex() : TStrIndex<Plain>(false) {}

 protected:
  std::string KeyOf(Plain* p) override { return p->text; }
};

TEST(TStrIndexTest, CaseSensitivityAndAsciiFolding) {
  // ring holds the two UTF-8 bytes shown.
  Plain upper{"ABC"}, under{"_x"}, ring{"\xC3\xA5"};  // U+00E5
  TextIndex list;
  EXPECT_FALSE(list.CaseSensitive());
  list.Add(&upper);
  list.Add(&under);
  list.Add(&ring);
  // Folding goes to upper case, so "_" (0x5F) sorts after the letters.
  EXPECT_EQ(list.GetItem(0), &upper);
  EXPECT_EQ(list.GetItem(1), &under);
  EXPECT_TRUE(list.Exists("abc"));
  EXPECT_FALSE(list.Exists("\xC3\x85"));  // U+00C5: only ASCII letters fold
  // Case-sensitive lookups compare the stored keys as they are, so "abc" no longer matches "ABC".
  list.SetCaseSensitive(true);
  EXPECT_FALSE(list.Exists("abc"));
  EXPECT_TRUE(list.Exists("ABC"));
}

class KeyedItem : public StrIndexKey {};

class Keyed : public InterfacedObject<KeyedItem> {
 public:
  explicit Keyed(std::string k) : key_(std::move(k)) {}
  // The key the string interface index reads from each stored interface.
  std::string GetIndexKey() override { return key_; }

 private:
  std::string key_;
};

TEST(TStrIntfIndexTest, StoresInterfacesByTheirKey) {
  TStrIntfIndex<KeyedItem> index;
  // a2's key differs from a's only in case.
  RefPtr<KeyedItem> a(new Keyed("alpha")), b(new Keyed("beta")), a2(new Keyed("ALPHA"));
  EXPECT_EQ(index.Add(a), 0);
  EXPECT_EQ(index.Add(b), 1);
  // The index holds its own reference to a, besides the test's RefPtr.
  EXPECT_EQ(static_cast<Keyed*>(a.get())->RefCount(), 2);
  // dupIgnore, case-insensitive: refused, and its container is freed.
  EXPECT_EQ(index.Add(a2), -1);
  EXPECT_EQ(static_cast<Keyed*>(a2.get())->RefCount(), 1);
  // Lookup by key is case-insensitive, and a missing key gives a null RefPtr.
  EXPECT_EQ(index.GetItemByIndex("BETA"), b);
  EXPECT_FALSE(index.GetItemByIndex("gamma"));
  RefPtr<KeyedItem> got;
  EXPECT_TRUE(index.TryGetValue("alpha", got));
  EXPECT_EQ(got, a);
  std::string key;
  // GetData returns the key and the interface stored at an index; index 1 is beta.
  index.GetData(1, key, got);
  EXPECT_EQ(key, "beta");
  EXPECT_EQ(got, b);

  // gamma is missing, so the creator makes it from the key and OnValue returns false.
  EXPECT_FALSE(index.OnValue("gamma", nullptr,
                             [](const std::string& k) { return RefPtr<KeyedItem>(new Keyed(k)); }));
  EXPECT_EQ(index.Count(), 3);
  // Removing a drops the index's reference, leaving only the test's.
  index.Remove(a.get());
  EXPECT_EQ(static_cast<Keyed*>(a.get())->RefCount(), 1);
  index.Remove(std::string("gamma"));
  EXPECT_EQ(index.Count(), 1);

  // A second index without a lock, whose duplicate policy accepts equal keys.
  TStrIntfIndex<KeyedItem> accept(NoLock{});
  accept.SetDuplicates(dupAccept);
  accept.Add(a);
  accept.Add(a2);
  // a and a2 have equal keys under case folding, so only identity tells which to remove.
  accept.Remove(a2.get());  // by identity under dupAccept
  ASSERT_EQ(accept.Count(), 1);
  EXPECT_EQ(accept.GetItem(0), a);
}

}  // namespace
}  // namespace vt
