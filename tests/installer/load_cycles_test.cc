// A setup program may load and unload the library as often as it likes: the
// loads and unloads, with calls of every export in between, must leave the
// process as they found it (no handle, thread or heap block left behind).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"
#include "tests/client/client_fixture.h"
#include "tests/platform/process_census.h"
#include "tests/installer/test_listener.h"

namespace vt {
namespace {

// ThreadSanitizer maps shadow memory for each load of the library; after
// some dozens of loads at changing addresses it has been seen to fail its own
// mapping (an error of the tool, not of the library), in either test. Under
// it both tests load fewer times; their checks are the same.
#if defined(__SANITIZE_THREAD__)
constexpr int kCycles = 20;
#else
constexpr int kCycles = 100;
#endif
constexpr int kWorkerCycles = kCycles;

struct CycleEnvironment {
  std::string refused_port;  // nothing listens there
  std::string peer_port;     // a monitoring server on 127.0.0.2
};

// One load, a call of each export, one unload.
void LoadCallUnload(const CycleEnvironment& env) {
  std::string error;
  auto library = DynamicLibrary::Load(
      ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName(), error);
  ASSERT_TRUE(library) << error;
  const auto compare = ExportAs<IntExport2>(*library, "CompareVersion");
  const auto port = ExportAs<IntExport1>(*library, "CheckServerPort");
  const auto process = ExportAs<IntExport1>(*library, "ProcessExists");
  const auto service = ExportAs<IntExport0>(*library, "HVServerServiceRunning");
  const auto host = ExportAs<TextExport0>(*library, "GetHostName");
  const auto web = ExportAs<IntExport3>(*library, "CheckHalvoraWebAppServerConnection");
  const auto server = ExportAs<TextExport3>(*library, "ReadHalvoraServerConfig");
  ASSERT_TRUE(compare && port && process && service && host && web && server);
  EXPECT_EQ(compare("9.0.0.0", "9.0.0"), 0);
  EXPECT_EQ(port(env.refused_port.c_str()), 0);
  EXPECT_EQ(process("no such process, surely"), 0);
  service();
  EXPECT_NE(host(), nullptr);
  const std::string url = "http://127.0.0.1:" + env.refused_port + "/";
  EXPECT_EQ(web(url.c_str(), "admin", "pw"), 1);
  // A whole client connection: the connection manager's thread, the global
  // timer's thread, the client's own; all gone again when the call returns.
  EXPECT_EQ(std::string(server("127.0.0.2", env.peer_port.c_str(), "pw")).rfind("0~127.0.0.2~", 0),
            0u);
  EXPECT_STREQ(server("127.0.0.2", env.refused_port.c_str(), "pw"), "-1");
}

TEST(LoadCyclesTest, LoadsAndUnloadsWithCallsLeaveTheProcessAsFound) {
  hvpeer::PeerSettings settings;
  settings.listen = "127.0.0.2";
  settings.users["admin"] = "pw";
  settings.log_requests = false;
  testing::Peer peer(settings);
  CycleEnvironment env;
  env.peer_port = peer.port();
  {
    TestListener listener;
    ASSERT_NE(listener.port(), 0);
    env.refused_port = std::to_string(listener.port());
  }
  // What the first calls bring in for good (the system's name-service and
  // socket libraries, the test framework's own bookkeeping) is not the
  // library's: two cycles first, then the count.
  for (int i = 0; i < 2; ++i) LoadCallUnload(env);
  const ProcessCensus before = TakeProcessCensus();
  for (int i = 0; i < kCycles && !::testing::Test::HasFatalFailure(); ++i) LoadCallUnload(env);
  const ProcessCensus after = TakeProcessCensus();

  SCOPED_TRACE("before: " + Describe(before) + "; after: " + Describe(after));
  EXPECT_EQ(after.threads, before.threads);
#ifdef _WIN32
  // What the threading runtime linked into the DLL (winpthreads) keeps for
  // good, measured under wine64 with a DLL of a few lines that throws once
  // and runs a thread: a lock of its own that it never destroys (two
  // semaphores and some 1 KB per load) and the key table of every thread
  // that ended (some 130 bytes each; a server probe runs a few dozen
  // threads). The library frees the rest at unload (the unloading thread's
  // record, 2 handles, and the pool of spent records) and as it goes (the
  // records and events of its mutexes: platform/mutex.h); a contended
  // recursive mutex at namespace scope still keeps an event now and then.
  constexpr int64_t kRuntimeHandlesPerCycle = 3;
  constexpr int64_t kRuntimeHeapPerCycle = 8 * 1024;
#else
  constexpr int64_t kRuntimeHandlesPerCycle = 0;
  constexpr int64_t kRuntimeHeapPerCycle = 0;
#endif
  EXPECT_LE(after.handles - before.handles, kRuntimeHandlesPerCycle * kCycles);
  if (before.heap_bytes >= 0) {
    // A leak of one small block per cycle shows as kCycles of them; the
    // allocator's own bookkeeping moves by far less.
    EXPECT_LT(after.heap_bytes - before.heap_bytes, (kRuntimeHeapPerCycle + 16) * kCycles);
  }
  EXPECT_FALSE(LeakCheckerFindsLeaks());
}

// The setup program's main thread waits (servicing nothing of ours) while a
// worker loads the library, probes a server that pushes an event to the
// client's main-thread subscriber at once, and unloads it: every call ends
// its threads although the main thread never comes by, and every unload is
// prompt.
TEST(LoadCyclesTest, WorkerCallsWithEventsWhileTheMainThreadWaits) {
  hvpeer::PeerSettings settings;
  settings.listen = "127.0.0.2";
  settings.users["admin"] = "pw";
  settings.log_requests = false;
  settings.event_on_subscribe = true;
  testing::Peer peer(settings);
  const std::string library_path =
      ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName();
  auto cycle = [&] {
    std::string error;
    auto library = DynamicLibrary::Load(library_path, error);
    if (!library) return "load: " + error;
    const auto server = ExportAs<TextExport3>(*library, "ReadHalvoraServerConfig");
    if (!server) return std::string("no export");
    const std::string answer = server("127.0.0.2", peer.port().c_str(), "pw");
    library.reset();
    return answer;
  };
  // One worker for every cycle, as a setup program's: the main thread only
  // waits for it.
  std::future<std::string> worker = std::async(std::launch::async, [&] {
    std::string failures;
    for (int i = 0; i <= kWorkerCycles; ++i) {
      const std::string answer = cycle();
      if (answer.rfind("0~127.0.0.2~", 0) != 0)
        failures += "cycle " + std::to_string(i) + ": " + answer + "\n";
    }
    return failures;
  });
  // A hang detector, far beyond what the cycles take.
  ASSERT_EQ(worker.wait_for(std::chrono::minutes(10)), std::future_status::ready);
  EXPECT_EQ(worker.get(), "");
  const ProcessCensus before = TakeProcessCensus();
  // The worker's threads are gone; a further cycle leaves none either.
  std::future<std::string> last = std::async(std::launch::async, cycle);
  ASSERT_EQ(last.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(last.get().rfind("0~127.0.0.2~", 0), 0u);
  const ProcessCensus after = TakeProcessCensus();
  SCOPED_TRACE("before: " + Describe(before) + "; after: " + Describe(after));
  EXPECT_EQ(after.threads, before.threads);
}

}  // namespace
}  // namespace vt
