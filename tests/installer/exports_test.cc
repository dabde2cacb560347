// The library as a setup program meets it: loaded by path, entry points by
// name, called with hostile arguments and from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/dynamic_library.h"
#include "installer/prepwright.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/installer/leak_scope.h"
#include "tests/installer/test_listener.h"

namespace vt {
namespace {

std::string LibraryPath() {
  return ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName();
}

// Loading runs the library's static constructors. Some of the shared runtime's
// module data is made once and deliberately never destroyed (threads may
// still use it while a program ends); each load of the library makes it
// anew, and the unload cannot reach it any more. That is the runtime's
// business, not the exports': the load itself is kept out of the leak check.
std::unique_ptr<DynamicLibrary> LoadPrepwright(std::string& error) {
  LeakCheckPause pause;
  return DynamicLibrary::Load(LibraryPath(), error);
}

struct Exports {
  IntExport0 service_running;
  IntExport1 process_exists;
  IntExport1 check_port;
  TextExport0 host_name;
  IntExport2 compare_version;
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = LoadPrepwright(error);
    ASSERT_TRUE(library_) << LibraryPath() << ": " << error;
    e_.service_running = ExportAs<IntExport0>(*library_, "HVServerServiceRunning");
    e_.process_exists = ExportAs<IntExport1>(*library_, "ProcessExists");
    e_.check_port = ExportAs<IntExport1>(*library_, "CheckServerPort");
    e_.host_name = ExportAs<TextExport0>(*library_, "GetHostName");
    e_.compare_version = ExportAs<IntExport2>(*library_, "CompareVersion");
    ASSERT_TRUE(e_.service_running && e_.process_exists && e_.check_port && e_.host_name &&
                e_.compare_version);
  }

  std::unique_ptr<DynamicLibrary> library_;
  Exports e_{};
};

TEST_F(ExportsTest, ExactlyTheImplementedNamesWithoutDecoration) {
  for (const ExportInfo& info : kPrepwrightExports)
    EXPECT_NE(library_->Symbol(info.name), nullptr) << info.name;
  for (const char* absent :
       {"CompareVersion@8", "CheckHalvoraWebAppServerConnection@12", "ReadHalvoraServerConfig@12",
        "_CompareVersion@8", "_CompareVersion", "ParseVersion", "compareversion"}) {
    EXPECT_EQ(library_->Symbol(absent), nullptr) << absent;
  }
}

TEST_F(ExportsTest, NullArgumentsAreTheEmptyText) {
  EXPECT_EQ(e_.process_exists(nullptr), 0);
  EXPECT_EQ(e_.check_port(nullptr), kPortNotANumber);
  EXPECT_EQ(e_.compare_version(nullptr, "1.2.3"), 2);
  EXPECT_EQ(e_.compare_version("1.2.3", nullptr), 2);
  EXPECT_EQ(e_.compare_version(nullptr, nullptr), 2);
}

TEST_F(ExportsTest, AbsurdlyLongArgumentsAreAnsweredNotFatal) {
  TestListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  // Up to the bound an argument is read in full: leading zeros, then the port.
  const std::string padded_port = std::string(kMaxArgumentBytes - port.size(), '0') + port;
  EXPECT_EQ(e_.check_port(padded_port.c_str()), kPortInUse);
  const std::string too_long = "0" + padded_port;
  EXPECT_EQ(e_.check_port(too_long.c_str()), kPortNotANumber);
  EXPECT_EQ(e_.compare_version(("1.2.3" + std::string(kMaxArgumentBytes, '.')).c_str(), "1.2.3"),
            2);
  EXPECT_EQ(
      e_.compare_version(("1.2.3" + std::string(kMaxArgumentBytes - 8, '.')).c_str(), "1.2.3"), 0);
  const std::string huge(8 * kMaxArgumentBytes, 'x');
  EXPECT_EQ(e_.process_exists(huge.c_str()), 0);
  EXPECT_EQ(e_.check_port(huge.c_str()), kPortNotANumber);
  EXPECT_EQ(e_.compare_version(huge.c_str(), huge.c_str()), 2);
}

TEST_F(ExportsTest, AnswersMatchTheChecks) {
  EXPECT_EQ(e_.compare_version("9.0.0.0", "9.0.0"), 0);
  EXPECT_EQ(e_.compare_version("8.1.2.3", "9.0.0.0"), -1);
  EXPECT_EQ(e_.check_port("79"), kPortReserved);
  const std::string self = Utf8ToAnsi(ExtractFileName(ExecutablePath()));
  EXPECT_EQ(e_.process_exists(self.c_str()), 1);
  EXPECT_EQ(e_.service_running(), HVServerServiceRunning());
  EXPECT_STREQ(e_.host_name(), Utf8ToAnsi(GetHostName()).c_str());
}

TEST_F(ExportsTest, ReturnedTextBelongsToTheCallingThreadUntilItsNextCall) {
  const std::string expected = Utf8ToAnsi(GetHostName());
  const char* mine = e_.host_name();
  ASSERT_STREQ(mine, expected.c_str());
  const char* theirs = nullptr;
  std::thread other([&] {
    theirs = e_.host_name();
    for (int i = 0; i < 50; ++i) e_.host_name();
  });
  other.join();
  EXPECT_NE(theirs, mine);
  // Another thread's calls (and its end) leave this thread's text alone.
  EXPECT_STREQ(mine, expected.c_str());
  // Other exports do not touch it either.
  e_.compare_version("1.2.3", "1.2.4");
  e_.process_exists("x");
  EXPECT_STREQ(mine, expected.c_str());
}

// Every export 10000 times, from four threads at once; each thread checks
// the answers and that its own returned text stays put while the others run.
TEST_F(ExportsTest, TenThousandCallsOfEachExportFromFourThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000 / kThreads;
  // The port checks read the TCP table with a port that nobody listens on:
  // Wine's table now and then leaves out this process's own listening
  // socket while other threads of the process are busy (seen in about half
  // the reads of some loaded runs), so a listening port could not be
  // expected here. The tests above and ServerPortTest check that answer.
  TestListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string free_port = std::to_string(listener.port());
  listener.Close();
  const std::string self = Utf8ToAnsi(ExtractFileName(ExecutablePath()));
  const std::string host = Utf8ToAnsi(GetHostName());
  const int32_t service = HVServerServiceRunning();
  // Wrong answers counted per check, so that a failure names the export.
  enum Check { kHostName, kCompare, kPort, kProcess, kService, kTextKept, kChecks };
  const char* const names[kChecks] = {"host name",      "compare version", "check port",
                                      "process exists", "service running", "text kept"};
  std::atomic<int> wrong[kChecks] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const char* text = e_.host_name();
        if (std::string(text) != host) ++wrong[kHostName];
        if (e_.compare_version((i + t) % 2 ? "9.0.0.0" : nullptr, "9.0.0") != ((i + t) % 2 ? 0 : 2))
          ++wrong[kCompare];
        // The TCP table is costly to read on some systems: one call in ten reaches it.
        if (e_.check_port(i % 10 == 0 ? free_port.c_str() : "abc") !=
            (i % 10 == 0 ? kPortFree : kPortNotANumber))
          ++wrong[kPort];
        if (e_.process_exists(i % 2 ? self.c_str() : nullptr) != (i % 2 ? 1 : 0)) ++wrong[kProcess];
        if (e_.service_running() != service) ++wrong[kService];
        if (std::string(text) != host)
          ++wrong[kTextKept];  // still this thread's text after the other calls
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int c = 0; c < kChecks; ++c) EXPECT_EQ(wrong[c].load(), 0) << names[c];
}

TEST(ExportsLifetimeTest, LoadAndUnloadRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    std::string error;
    auto library = LoadPrepwright(error);
    ASSERT_TRUE(library) << error;
    auto host_name = ExportAs<TextExport0>(*library, "GetHostName");
    auto compare = ExportAs<IntExport2>(*library, "CompareVersion");
    ASSERT_TRUE(host_name && compare);
    EXPECT_STREQ(host_name(), Utf8ToAnsi(GetHostName()).c_str());
    EXPECT_EQ(compare("10.0.0", "9.9.9.9"), 1);
  }
}

// A thread that got a text from the library outlives the library: unloading
// must neither wait for it nor leave anything behind that runs at its end.
TEST(ExportsLifetimeTest, ThreadThatUsedTheLibraryEndsAfterTheUnload) {
  std::string error;
  auto library = LoadPrepwright(error);
  ASSERT_TRUE(library) << error;
  auto host_name = ExportAs<TextExport0>(*library, "GetHostName");
  ASSERT_TRUE(host_name);
  std::atomic<int> stage{0};
  std::thread user([&] {
    host_name();
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  library.reset();
  stage = 2;
  user.join();
  // And the library comes back fresh.
  library = LoadPrepwright(error);
  ASSERT_TRUE(library) << error;
  host_name = ExportAs<TextExport0>(*library, "GetHostName");
  EXPECT_STREQ(host_name(), Utf8ToAnsi(GetHostName()).c_str());
}

}  // namespace
}  // namespace vt
