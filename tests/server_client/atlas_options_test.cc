/*
 * Tests TAtlasOptions, a store of named option groups read from and written to packets, through a
 * subclass that records each group reported as changed and can be made to throw from that report.
 * A test loads groups with SetAsPacket, takes group wrappers with GetValues and option handles
 * with GetValue, sets values and releases the wrappers. A changed group is reported through
 * GroupChanged when a wrapper is released or Commit is called, and EndOfChange follows a report
 * that succeeded. Later cases cover reading one group's packet with ReadGroup, rejecting malformed
 * groups without losing loaded ones, wrappers on several threads, and a write-and-read-back round
 * trip.
 */
#include "server_client/atlas_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/app_exception.h"
#include "common/lib/exceptions.h"
#include "packets/packet_json.h"

namespace vt {
namespace {

// Records what a released wrapper reports; can be told to fail.
class RecordingOptions : public TAtlasOptions {
 public:
  using TAtlasOptions::TAtlasOptions;
  // One GroupChanged call that succeeded: the group's name and its whole packet as JSON, so a test
  // can compare the exact contents that were reported.
  struct Report {
    std::string name;
    std::string packet;
  };
  std::vector<Report> reports;
  // Counts EndOfChange calls; the tests expect it to stay 0 until a report has gone through.
  int end_of_change = 0;
  // How many of the following GroupChanged calls throw. Each one throws after the base hook has
  // run, which shows that a failed report leaves the group marked changed.
  int failures_left = 0;

 protected:
  // The base hook runs first and the throw comes after it, so reports holds only the calls that
  // did not fail.
  void GroupChanged(const std::string& name, const PacketPtr& group) override {
    TAtlasOptions::GroupChanged(name, group);
    if (failures_left > 0) {
      --failures_left;
      throw Exception("server gone");
    }
    reports.push_back({name, PacketAsJSON(group)});
  }
  void EndOfChange() override { ++end_of_change; }
};

// Builds a test packet from JSON text.
PacketPtr Json(const char* text) { return PacketFromJSON(text); }

// Makes a store for atlas 1 and loads the given list of groups; the RefPtr the caller gets keeps
// the store alive.
RefPtr<RecordingOptions> Loaded(const char* groups_json) {
  RefPtr<RecordingOptions> o(new RecordingOptions(1));
  o->SetAsPacket(Json(groups_json));
  return o;
}

// The base state for most tests: one group "General" holding Interval 60 and Title "x".
constexpr char kGeneral[] = R"([{"Name": "General", "Values": {"Interval": 60, "Title": "x"}}])";

// Looking up an option the server never sent gives a null handle whose readers return the default
// passed to them.
TEST(AtlasOptions, OptionTheServerDidNotSendIsNullAndReadsTheDefault) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  RefPtr<IAtlasOptionValues> g = o->GetValues("General");
  RefPtr<IAtlasOption> missing = g->GetValue("Missing");
  EXPECT_TRUE(missing->IsNull());
  EXPECT_EQ(missing->AsInteger(7), 7);
  EXPECT_TRUE(missing->AsBoolean(true));
  EXPECT_EQ(missing->AsString("d"), "d");
  // The lookup of "Missing" above created that option, so the count below is 3: Interval, Title
  // and Missing.
  EXPECT_EQ(g->GetValue("Interval")->AsInteger(7), 60);
  // Made on first access, without counting as a change.
  EXPECT_EQ(g->GetCount(), 3);
  EXPECT_FALSE(g->Changed());
  // A group nobody sent is made empty.
  EXPECT_EQ(o->GetValues("Other")->GetCount(), 0);
}

// Setting each option to the value it already holds is not a change, so releasing the wrapper
// sends no report and does not call EndOfChange.
TEST(AtlasOptions, SettingTheCurrentValueIsNoChange) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  {
    RefPtr<IAtlasOptionValues> g = o->GetValues("General");
    g->GetValue("Interval")->SetValue(Variant(60));
    g->GetValue("Title")->SetValue(Variant("x"));
    // "Unset" is created null by the lookup. Setting either Variant::Null or a default Variant
    // leaves it null, and neither counts as a change.
    g->GetValue("Unset")->SetValue(Variant::Null());  // null stays null
    g->GetValue("Unset")->SetValue(Variant());
    EXPECT_FALSE(g->Changed());
  }
  EXPECT_TRUE(o->reports.empty());
  EXPECT_EQ(o->end_of_change, 0);
  EXPECT_FALSE(o->Changed());
}

// Two wrappers from GetValues share one group, so a change made through one is seen through the
// other.
TEST(AtlasOptions, ReleasedWrapperReportsTheChangedGroupOnce) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  RefPtr<IAtlasOptionValues> first = o->GetValues("General");
  {
    RefPtr<IAtlasOptionValues> second = o->GetValues("General");
    RefPtr<IAtlasOption> interval = second->GetValue("Interval");
    // Two sets before the release: the report carries only the last value, 121.
    interval->SetValue(Variant(120));
    interval->SetValue(Variant(121));
    EXPECT_TRUE(first->Changed());  // one group behind both wrappers
    EXPECT_TRUE(o->Changed());
  }
  // Releasing the second wrapper sends one report of the whole group, with the options in their
  // loaded order.
  ASSERT_EQ(o->reports.size(), 1u);
  EXPECT_EQ(o->reports[0].name, "General");
  EXPECT_EQ(o->reports[0].packet, R"({"Name":"General","Values":{"Interval":121,"Title":"x"}})");
  EXPECT_EQ(o->end_of_change, 1);
  // Releasing the first wrapper finds no change since the report, so no second report goes out.
  first = nullptr;  // nothing changed since the report
  EXPECT_EQ(o->reports.size(), 1u);
  EXPECT_FALSE(o->GetValues("General")->Changed());
}

TEST(AtlasOptions, FailedReportKeepsTheChangeForTheNextRelease) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  // Two failures: the explicit Commit below throws to the caller, and the release at the end of
  // the scope fails again. The release failure goes to AppExceptionProc instead of leaving the
  // destructor.
  o->failures_left = 2;
  // Static, so the lambda without captures that becomes the hook can reach it.
  static int hooked;
  hooked = 0;
  // Installs a counting hook and keeps the one it replaces; the old hook is put back before any
  // assertion can leave the test.
  AppExceptionHook previous = AppExceptionProc.exchange([](const std::exception&) { ++hooked; });
  {
    RefPtr<IAtlasOptionValues> g = o->GetValues("General");
    g->GetValue("Title")->SetValue(Variant("y"));
    EXPECT_THROW(g->Commit(), Exception);
    EXPECT_TRUE(g->Changed());
  }  // fails again, quietly: to the hook
  AppExceptionProc = previous;
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(o->reports.empty());
  EXPECT_EQ(o->end_of_change, 0);
  {
    // The change survived both failures. The first Commit reports it, and the second finds nothing
    // new.
    RefPtr<IAtlasOptionValues> g = o->GetValues("General");
    EXPECT_TRUE(g->Changed());
    g->Commit();
    g->Commit();  // nothing new
  }
  ASSERT_EQ(o->reports.size(), 1u);
  // The report holds the new Title and the Interval as it was loaded.
  EXPECT_EQ(o->reports[0].packet, R"({"Name":"General","Values":{"Interval":60,"Title":"y"}})");
}

TEST(AtlasOptions, AtlasMinusOneHasNoGroups) {
  // With atlas id -1 the store holds no groups. Loading and SetValues are ignored, GetValues
  // returns null, and the written list is empty.
  RefPtr<RecordingOptions> o(new RecordingOptions(-1));
  o->SetAsPacket(Json(kGeneral));
  EXPECT_EQ(o->GetValues("General"), nullptr);
  o->SetValues("General", Json(R"({"Name": "General"})"));
  EXPECT_TRUE(o->GroupNames().empty());
  EXPECT_EQ(o->GetAsPacket()->GetCount(), 0);
}

TEST(AtlasOptions, OptionHandleFollowsTheGroupAcrossAReload) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  // A handle stays on the group object it was taken from.
  RefPtr<IAtlasOption> interval = o->GetValues("General")->GetValue("Interval");
  EXPECT_EQ(interval->GetName(), "Interval");
  o->GetValues("General");  // the wrapper goes at once, unchanged
  // The same group object re-read keeps handles valid; a replaced group
  // (SetValues) leaves the old handle on the old group.
  o->SetValues("General", Json(R"({"Name": "General", "Values": {"Interval": 5}})"));
  // SetValues puts in a new group object, so a fresh lookup reads 5.
  EXPECT_EQ(o->GetValues("General")->GetValue("Interval")->AsInteger(0), 5);
  // The old handle still reads 60 from the group that was replaced.
  EXPECT_EQ(interval->AsInteger(0), 60);
  // A replacement through SetValues is a load, not a change, so nothing is reported.
  EXPECT_TRUE(o->reports.empty());
}

// A lookup that fails inside the group (here: no memory for the name's copy)
// must not keep the group's lock: another thread still reads it.
TEST(AtlasOptions, FailedLookupReleasesTheGroupsLock) {
  RefPtr<RecordingOptions> o = Loaded(kGeneral);
  RefPtr<IAtlasOptionValues> g = o->GetValues("General");
  // Only the length is believed: the names compare unequal at the first
  // byte, and the copy's 32 TiB are refused before a byte is read
  // (huge_allocations.cc refuses them with std::bad_alloc also under the
  // sanitizers).
  const std::string bytes(64, 'z');
  const std::string_view huge(bytes.data(), size_t{1} << 45);
  // Creating the option has to copy its name, and that allocation throws inside the group's
  // lookup.
  EXPECT_THROW(g->GetValue(huge), std::bad_alloc);

  // The promise lives in a shared_ptr, so a reader that is detached and outlives the test still
  // has somewhere to put its value.
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> count = answer->get_future();
  std::thread reader([g, answer] { answer->set_value(g->GetCount()); });
  // The 60-second bound turns a lock left held into a test failure instead of a hang.
  const bool done = count.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (done) {
    reader.join();
  } else {
    reader.detach();  // blocked for good; the failure below says why
  }
  ASSERT_TRUE(done) << "the failed lookup left the group locked";
  // 2: the failed lookup added no option.
  EXPECT_EQ(count.get(), 2);
  EXPECT_EQ(g->GetValue("Interval")->AsInteger(0), 60);
}

// Wrappers of one group changed and released on several threads: every
// change is in some report, and no report goes out without a change.
TEST(AtlasOptions, ConcurrentWrappers) {
  // Counts reports atomically, because wrappers are released on several threads at once.
  class Counting : public TAtlasOptions {
   public:
    using TAtlasOptions::TAtlasOptions;
    std::atomic<int> reports{0};

   protected:
    void GroupChanged(const std::string& name, const PacketPtr& group) override {
      TAtlasOptions::GroupChanged(name, group);
      ++reports;
    }
  };
  RefPtr<Counting> o(new Counting(1));
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread alternates between the groups "Odd" and "Even" and writes only its own option
    // "T<t>", so each group ends with kThreads options. The wrapper released at the end of each
    // round reports whatever changes are pending.
    threads.emplace_back([o, t] {
      for (int i = 1; i <= kRounds; ++i) {
        RefPtr<IAtlasOptionValues> g = o->GetValues(i % 2 ? "Odd" : "Even");
        g->GetValue("T" + std::to_string(t))->SetValue(Variant(i));
        (void)g->GetAsPacket();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // At least one report per group, so 2. At most one report per set, so kThreads * kRounds.
  EXPECT_GE(o->reports.load(), 2);
  EXPECT_LE(o->reports.load(), kThreads * kRounds);
  for (const char* name : {"Odd", "Even"}) {
    RefPtr<IAtlasOptionValues> g = o->GetValues(name);
    EXPECT_FALSE(g->Changed());
    EXPECT_EQ(g->GetCount(), kThreads);
  }
  // Each thread last writes "Even" at i = 200 and "Odd" at i = 199.
  EXPECT_EQ(o->GetValues("Even")->GetValue("T0")->AsInteger(0), kRounds);
  EXPECT_EQ(o->GetValues("Odd")->GetValue("T3")->AsInteger(0), kRounds - 1);
}

// --- Packet form -------------------------------------------------------------------

TEST(AtlasOptionsPacketForm, ReadingOneGroup) {
  // A "Name" whose value is a packet; the expected group name is that packet's AsString.
  PacketPtr name_packet = Json(R"({"a": 1})");
  PacketPtr with_packet_name = NewPacket();
  with_packet_name->AddProperty("Name", PacketAsValue(name_packet.get()));
  // A "Values" packet built by hand instead of from JSON.
  PacketPtr typed_values = NewPacket();  // "Values" holding one option only
  {
    PacketPtr one = NewPacket();
    one->AddProperty("Only", Variant(3));
    typed_values->AddProperty("Values", PacketAsValue(one.get()));
  }
  struct Case {
    const char* what;
    PacketPtr packet;
    std::string name;     // "Old" unless the packet renames the group
    std::string options;  // name=value, ...
  } cases[] = {
      {"missing packet", nullptr, "Old", ""},
      {"empty packet", NewPacket(), "Old", ""},
      {"empty name", Json(R"({"Name": "", "Values": {"a": 1}})"), "Old", "a=1"},
      {"null name", Json(R"({"Name": null})"), "Old", ""},
      {"name", Json(R"({"Name": "New", "Values": {"a": 1, "b": "t"}})"), "New", "a=1,b=t"},
      {"name as packet", with_packet_name, name_packet->AsString(), ""},
      {"name as number", Json(R"({"Name": 12})"), "12", ""},
      {"values missing", Json(R"({"Name": "N"})"), "N", ""},
      {"values null", Json(R"({"Name": "N", "Values": null})"), "N", ""},
      {"values empty", Json(R"({"Name": "N", "Values": {}})"), "N", ""},
      {"one option", typed_values, "Old", "Only=3"},
      {"null option", Json(R"({"Values": {"a": null}})"), "Old", "a=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as "Old", so every case that does not rename the group leaves it as it was.
    std::string name = "Old";
    std::vector<std::pair<std::string, Variant>> options;
    TAtlasOptions::ReadGroup(c.packet, name, options);
    EXPECT_EQ(name, c.name);
    std::string got;
    for (const auto& o : options)
      got += (got.empty() ? "" : ",") + o.first + "=" +
             (o.second.IsNull() ? "null" : o.second.ToString());
    EXPECT_EQ(got, c.options);
  }
}

// What a peer may send instead of a group: a clear error, never a crash.
TEST(AtlasOptionsPacketForm, HostileGroups) {
  // A "Values" packet that holds option "a" and also an unnamed 5.
  PacketPtr mixed = Json(R"({"Name": "G", "Values": {"a": 1}})");
  mixed->GetPropertyObj("Values", false)->Put(Variant(5));
  // "Values" is added as an untyped packet that holds another untyped packet of two numbers.
  PacketPtr nested_untyped = NewPacket();
  {
    PacketPtr inner = NewPacket();
    inner->Put(Variant(1));
    inner->Put(Variant(2));
    nested_untyped->AddProperty("Name", Variant("G"));
    nested_untyped->Put(PacketAsUnknown(NewPacket("Values").get()));
    nested_untyped->GetPropertyObj("Values", false)->Put(PacketAsUnknown(inner.get()));
  }
  struct Case {
    const char* what;
    PacketPtr packet;
    const char* error;
  } cases[] = {
      {"values a number", Json(R"({"Name": "G", "Values": 5})"),
       "Invalid atlas options: \"Values\" of group \"G\" is not a packet"},
      {"values a text", Json(R"({"Name": "G", "Values": "v"})"),
       "Invalid atlas options: \"Values\" of group \"G\" is not a packet"},
      {"values a list of numbers", Json(R"({"Name": "G", "Values": [1, 2]})"),
       "Invalid atlas options: \"Values\" of group \"G\" holds a value that is not an option"},
      {"an option and a number", mixed,
       "Invalid atlas options: \"Values\" of group \"G\" holds a value that is not an option"},
      {"an untyped packet of numbers", nested_untyped,
       "Invalid atlas options: \"Values\" of group \"G\" holds a value that is not an option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store loaded with kGeneral for each case, so the check after the catch sees what a
    // rejected load left behind.
    RefPtr<RecordingOptions> o = Loaded(kGeneral);
    PacketPtr list = NewPacket();
    // The group goes into the list as an untyped element, as one group in a list would.
    list->Put(PacketAsUnknown(c.packet.get()));
    try {
      o->SetAsPacket(list);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // Nothing lost.
    EXPECT_EQ(o->GroupNames(), std::vector<std::string>{"General"});
    EXPECT_EQ(o->GetValues("General")->GetValue("Interval")->AsInteger(0), 60);
  }
}

TEST(AtlasOptionsPacketForm, ReadingAllGroups) {
  struct Case {
    const char* what;
    PacketPtr list;
    std::vector<std::string> names;
  } cases[] = {
      {"missing list", nullptr, {}},
      {"empty list", NewPacket(), {}},
      {"values that are no packets skipped", Json(R"([1, "x", null, {"Name": "A"}])"), {"A"}},
      {"group without a name", Json(R"([{"Values": {"a": 1}}])"), {""}},
      {"two groups", Json(R"([{"Name": "B"}, {"Name": "A"}])"), {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefPtr<RecordingOptions> o = Loaded(kGeneral);
    // A pending change that the load below must drop.
    o->GetValues("General")->GetValue("Interval")->SetValue(Variant(1));
    o->SetAsPacket(c.list);
    EXPECT_EQ(o->GroupNames(), c.names);
    EXPECT_FALSE(o->Changed());  // a load is no change
  }
  // A later group of one name replaces the earlier one.
  RefPtr<RecordingOptions> o =
      Loaded(R"([{"Name": "G", "Values": {"a": 1, "b": 2}}, {"Name": "G", "Values": {"a": 3}}])");
  // The later "G" replaced the earlier one as a whole, so only "a" is left, and it holds 3.
  RefPtr<IAtlasOptionValues> g = o->GetValues("G");
  EXPECT_EQ(g->GetCount(), 1);
  EXPECT_EQ(g->GetValue("a")->AsInteger(0), 3);
}

TEST(AtlasOptionsPacketForm, WrittenGroupsReadBack) {
  RefPtr<RecordingOptions> o = Loaded(
      R"([{"Name": "B", "Values": {"z": 1, "a": "t", "n": null, "f": true}}, {"Name": "A"}])");
  // The written list is ordered by group name, A before B, while options keep their loaded order.
  // A group with no values writes "Values":[].
  PacketPtr written = o->GetAsPacket();
  // A store for another atlas id reads the written list back.
  RefPtr<RecordingOptions> back(new RecordingOptions(2));
  back->SetAsPacket(written);
  EXPECT_EQ(PacketAsJSON(back->GetAsPacket()), PacketAsJSON(written));
  EXPECT_EQ(
      PacketAsJSON(written),
      R"([{"Name":"A","Values":[]},{"Name":"B","Values":{"z":1,"a":"t","n":null,"f":true}}])");
  // Through the binary form as well, as the server gets it.
  RefPtr<IAtlasOptionValues> b = back->GetValues("B");
  EXPECT_TRUE(b->GetValue("f")->AsBoolean(false));
  EXPECT_TRUE(b->GetValue("n")->IsNull());
  EXPECT_EQ(b->GetValue("a")->AsString(""), "t");
}

}  // namespace
}  // namespace vt
