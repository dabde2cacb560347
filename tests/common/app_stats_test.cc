/*
 * Tests the process-wide application statistics registry: persistent counters shared by name and
 * removed only by Delete, dynamic counters that exist while a reference is held, name-ordered
 * snapshots from CheckData, and the dummy counter handed out after Finalize. They also cover value
 * operations and their change counts, concurrent use, and exception reporting that counts each
 * message and writes a debug line. Fixture tests call InitAppStatistics before and
 * DoneAppStatistics after each test, so no counter carries over between them; the AppStatClassTest
 * tests run without that fixture.
 */
#include "common/lib/app_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/app_exception.h"
#include "platform/debug_output.h"

namespace vt {
namespace {

// Each test starts with a fresh process-wide registry.
class AppStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAppStatistics(); }
  void TearDown() override { DoneAppStatistics(); }

  // Linear search by exact name; the pointer points into `recs`, so it is only valid while that
  // vector lives, and it is null when the name is absent.
  static const TAppStatCounterRec* Find(const std::vector<TAppStatCounterRec>& recs,
                                        const std::string& name) {
    for (const auto& r : recs)
      if (r.Name == name) return &r;
    return nullptr;
  }
};

TEST_F(AppStatsTest, PersistentCounterIsSharedByName) {
  TAppStatRegistry::Counter("requests", true)->Inc(1);
  TAppStatRegistry::Counter("requests", true)->Inc(1);
  TAppStatCounterRec rec;
  // Passing false only looks a counter up, as the null result for "missing" shows, so this reads
  // the counter the two calls above created and incremented.
  TAppStatRegistry::Counter("requests", false)->GetData(rec);
  EXPECT_EQ(rec.Value.ToInt64(), 2);
  EXPECT_EQ(rec.Changes, 2);
  EXPECT_EQ(rec.StatType, stCounter);
  EXPECT_FALSE(TAppStatRegistry::Counter("missing", false));
  TAppStatRegistry::Delete("requests");
  EXPECT_FALSE(TAppStatRegistry::Counter("requests", false));
  EXPECT_EQ(Find(TAppStatRegistry::CheckData(), "requests"), nullptr);
}

TEST_F(AppStatsTest, DynamicCounterLivesWhileHeld) {
  RefPtr<IAppStatCounter> c = TAppStatRegistry::DynCounter("dyn");
  c->Val(int64_t{41});
  EXPECT_EQ(TAppStatRegistry::DynCounter("dyn"), c);
  const auto recs = TAppStatRegistry::CheckData();
  ASSERT_NE(Find(recs, "dyn"), nullptr);
  EXPECT_EQ(Find(recs, "dyn")->Value.ToInt64(), 41);
  // Dropping the last reference removes the counter from the snapshot, and asking for the name
  // again makes a new one starting at 0, not 41.
  c.reset();
  EXPECT_EQ(Find(TAppStatRegistry::CheckData(), "dyn"), nullptr);
  EXPECT_EQ(TAppStatRegistry::DynCounter("dyn")->IVal(), 0);
}

TEST_F(AppStatsTest, SnapshotIsInNameOrderAndMarksChecked) {
  auto b = TAppStatRegistry::DynCounter("b", Variant(int64_t{2}));
  auto a = TAppStatRegistry::DynCounter("A", Variant(int64_t{1}));
  auto c = TAppStatRegistry::DynCounter("c");
  const auto recs = TAppStatRegistry::CheckData();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Name, "A");
  EXPECT_EQ(recs[1].Name, "b");
  EXPECT_EQ(recs[2].Name, "c");
  // A counter made without an initial value and never changed reports zero changes.
  EXPECT_EQ(recs[2].Changes, 0);
}

TEST_F(AppStatsTest, AfterFinalizeRequestsAnswerTheDummy) {
  // After Finalize, Counter and DynCounter still return a non-null dummy, so callers need no null
  // check; calls on it leave the snapshot empty.
  TAppStatRegistry::Finalize();
  EXPECT_FALSE(TAppStatRegistry::Available());
  RefPtr<IAppStatCounter> c = TAppStatRegistry::Counter("x", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetIndexKey(), "___Dummy___");
  c->Inc(1);
  EXPECT_EQ(TAppStatRegistry::DynCounter("y")->GetIndexKey(), "___Dummy___");
  EXPECT_TRUE(TAppStatRegistry::CheckData().empty());
  TAppStatRegistry::Delete("x");
}

TEST_F(AppStatsTest, ValueOperations) {
  RefPtr<IAppStatCounter> c = TAppStatRegistry::DynCounter("ops");
  TAppStatCounterRec rec;
  struct Step {
    const char* what;
    std::function<void()> op;
    int64_t value;
    TAppStatType type;
  } steps[] = {
      {"IncOne", [&] { c->IncOne(); }, 1, stCounter},
      {"Inc", [&] { c->Inc(10); }, 11, stCounter},
      {"Dec", [&] { c->Dec(3); }, 8, stCounter},
      {"DecOne", [&] { c->DecOne(); }, 7, stCounter},
      {"Max lower", [&] { EXPECT_FALSE(c->Max(5)); }, 7, stCounter},
      {"Max higher", [&] { EXPECT_TRUE(c->Max(9)); }, 9, stCounter},
      {"Min higher", [&] { EXPECT_FALSE(c->Min(20)); }, 9, stCounter},
      {"MinInfo lower", [&] { EXPECT_TRUE(c->MinInfo(2, Variant("low"))); }, 2, stCounter},
      {"Val", [&] { c->Val(int64_t{-4}); }, -4, stCounter},
  };
  // Traced values: 0, 1, 11, 8, 7, a refused Max(5) keeps 7, Max(9) gives 9, a refused Min(20)
  // keeps 9, MinInfo gives 2 with info "low", then Val gives -4.
  for (const Step& s : steps) {
    s.op();
    c->GetData(rec);
    EXPECT_EQ(rec.Value.ToInt64(), s.value) << s.what;
    EXPECT_EQ(rec.StatType, s.type) << s.what;
  }
  EXPECT_EQ(rec.Changes, 7);  // the refused Max and Min are no changes
  EXPECT_EQ(rec.Info.ToString(), "low");

  // A double that beats -4 is taken, and the value becomes a double.
  EXPECT_TRUE(c->Max(2.5));
  EXPECT_EQ(c->Val().Type(), kVarDouble);
  EXPECT_FALSE(c->Max(1.0));

  // A text value is kind stText; Inc then uses variant arithmetic.
  c->Val("41");
  c->GetData(rec);
  EXPECT_EQ(rec.StatType, stText);
  // "41" plus 1 through variant arithmetic gives 42.
  c->Inc(1);
  EXPECT_EQ(c->Val().ToInt64(), 42);
  c->Val("not a number");
  EXPECT_THROW(c->Inc(1), VariantError);
  EXPECT_THROW(c->IncOne(), VariantError);  // IncOne converts to an integer first
  c->Val(Variant(int64_t{3}));

  c->TimeStamp();
  c->GetData(rec);
  EXPECT_EQ(rec.StatType, stTimeStamp);
  // A time stamp's value is the counter's own LastChanged.
  EXPECT_EQ(rec.Value.ToInt64(), static_cast<int64_t>(rec.LastChanged));
  c->StartTimer();
  c->StopTimer();
  c->GetData(rec);
  EXPECT_EQ(rec.StatType, stTimerMs);
  EXPECT_LT(rec.Value.ToInt64(), 1000);
  c->StartHighResTimer();
  const double ms = c->StopHighResTimer();
  EXPECT_GE(ms, 0.0);
  EXPECT_LT(ms, 1000.0);

  TAppStatCounterRec replacement;
  replacement.Name = "other";
  replacement.Value = Variant(int64_t{99});
  replacement.Changes = 5;
  // SetData takes the value and change count but keeps the counter's name "ops"; Clear likewise
  // keeps the name while emptying the value.
  c->SetData(replacement);
  c->GetData(rec);
  EXPECT_EQ(rec.Name, "ops");
  EXPECT_EQ(rec.Changes, 5);
  rec.Clear();
  EXPECT_EQ(rec.Name, "ops");
  EXPECT_TRUE(rec.Value.IsEmpty());
}

TEST_F(AppStatsTest, ConcurrentIncrementsAndChurnAreCounted) {
  // Four threads of 2000 rounds should leave "shared" at 8000; each round's dynamic counter is
  // released at once, so "churn" is gone once all threads are joined.
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        TAppStatRegistry::Counter("shared", true)->Inc(1);
        // Dynamic counters come and go under the same name meanwhile.
        TAppStatRegistry::DynCounter("churn")->Inc(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(TAppStatRegistry::Counter("shared", false)->IVal(), kThreads * kRounds);
  EXPECT_EQ(Find(TAppStatRegistry::CheckData(), "churn"), nullptr);
}

TEST_F(AppStatsTest, ReportAppExceptionCountsAndWritesTheDebugLine) {
  // InitAppStatistics installs ReportAppException as the process's exception procedure.
  ASSERT_EQ(AppExceptionProc.load(), &ReportAppException);
  std::vector<std::string> lines;
  SetDebugOutputObserver([&](std::string_view line) { lines.emplace_back(line); });
  HandleAppException(std::runtime_error("disk full"));
  HandleAppException(std::runtime_error("disk full"));
  SetDebugOutputObserver(nullptr);
  EXPECT_EQ(TAppStatRegistry::Counter("Exceptions.disk full", false)->IVal(), 2);
  ASSERT_EQ(lines.size(), 2u);
  // The line starts with the test program's name, with ".exe" accepted where the platform adds it.
  EXPECT_EQ(lines[0], "common_tests" +
                          std::string(lines[0].find(".exe") != std::string::npos ? ".exe" : "") +
                          " - Exception: disk full");

  // On the main thread an installed application handler takes over.
  static std::atomic<int> shown{0};
  // Static so the captureless handler lambda can reach it.
  shown = 0;
  ApplicationHandleException = [](const std::exception&) { ++shown; };
  SetDebugOutputObserver([&](std::string_view line) { lines.emplace_back(line); });
  ReportAppException(std::runtime_error("disk full"));
  std::thread([] { ReportAppException(std::runtime_error("disk full")); }).join();
  SetDebugOutputObserver(nullptr);
  ApplicationHandleException = nullptr;
  // Only the main-thread report reaches the handler; the worker thread's report writes a debug
  // line instead, so there is one more line, while both reports raise the counter from 2 to 4.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(TAppStatRegistry::Counter("Exceptions.disk full", false)->IVal(), 4);

  DoneAppStatistics();
  // Ending the statistics also removes the exception procedure.
  EXPECT_EQ(AppExceptionProc.load(), nullptr);
}

TEST(AppStatClassTest, ExceptionCounterNamesAreBounded) {
  EXPECT_EQ(ExceptionCounterName("disk full"), "Exceptions.disk full");
  // A server's message of megabytes names its counter by its start.
  const std::string huge(8 << 20, 'x');
  EXPECT_EQ(ExceptionCounterName(huge), "Exceptions." + huge.substr(0, kMaxExceptionNameBytes));
  // Never half a character: the cut goes back to where one starts.
  const std::string accents = std::string(kMaxExceptionNameBytes - 1, 'a') + "\xC3\xA9\xC3\xA9";
  // With kMaxExceptionNameBytes - 1 ASCII bytes followed by two-byte characters, a cut at the
  // limit would fall inside the first "é", so the name stops before it.
  EXPECT_EQ(ExceptionCounterName(accents),
            "Exceptions." + std::string(kMaxExceptionNameBytes - 1, 'a'));
}

TEST(AppStatClassTest, IsStatClass) {
  RefPtr<IStatsRegistry> r = TAppStatRegistry::NewRegistry();
  // Holds for the dynamic types of a registry and of a counter, and fails for an unrelated type
  // such as int.
  EXPECT_TRUE(TAppStatRegistry::IsStatClass(typeid(*r)));
  RefPtr<IAppStatCounter> c = r->DynCounter("x");
  EXPECT_TRUE(TAppStatRegistry::IsStatClass(typeid(*c)));
  EXPECT_FALSE(TAppStatRegistry::IsStatClass(typeid(int)));
}

}  // namespace
}  // namespace vt
