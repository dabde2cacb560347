// A setup program may load and unload the library as often as it likes: the
// loads and unloads, with calls of every export in between, must leave the
// process as they found it (no handle, thread or heap block left behind).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"
#include "tests/client/client_fixture.h"
#include "tests/installer/process_census.h"
#include "tests/installer/test_listener.h"

namespace vt {
namespace {

constexpr int kCycles = 100;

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
  // The threading runtime linked into the DLL (winpthreads) keeps a record
  // for each thread that used it (4 handles and some 2 KB, made by the
  // first exception the thread meets; a three-line DLL that throws once
  // shows the same) and frees it only when the thread ends, which an
  // unloaded DLL never hears of. Its mutexes also keep a block, and an event
  // handle once contended, because the C++ library never destroys them
  // (about one handle every third call of the server probe here). Measured
  // under wine64; what this library leaves on its own comes on top.
  constexpr int64_t kRuntimeHandlesPerCycle = 5;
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

}  // namespace
}  // namespace vt
