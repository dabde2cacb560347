/*
 * Runs the guard service against real stub server processes copied into scratch folders and checks
 * the exact lines it logs while starting, watching and stopping the server. The fixture sets up
 * the global message list at message level with a listener that records every message text and
 * asserts that each one comes from the guard service source at message severity.
 * GuardServiceTestPeer reaches private state to plant a tracked process identifier and image path,
 * call StopServer directly and install a hook that runs before each launch. The watchdog fixture
 * swaps in a hundredfold tick source before creating the runtime, so the guard's periodic check
 * fires within a fraction of a second, and it restores the source last.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/lib/runtime.h"
#include "common/lib/ticks.h"

#include "diagnostics/messages.h"
#include "guard/vistrel_guard_service.h"
#include "platform/environment.h"
#include "tests/guard/guard_test_util.h"

namespace vt {

struct GuardServiceTestPeer {
  // Sets what the guard believes it launched: the identifier and the image path it compares
  // against when stopping.
  static void Track(TVistrelGuardService& s, uint32_t pid, std::string image) {
    s.server_process_id_.store(pid);
    s.launched_image_path_ = std::move(image);
  }
  static void StopServer(TVistrelGuardService& s) { s.StopServer(); }
  // Replaces the hook the guard runs before each launch.
  static void BeforeLaunch(TVistrelGuardService& s, std::function<void()> f) {
    s.before_launch_ = std::move(f);
  }
};

namespace {

class GuardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitMessagesModule();
    GlobalMessages()->SetLogLevel(tmsMessage);
    // The listener can run on another thread than the test body, such as the watchdog's timer, so
    // log_ is guarded by m_, as in Log().
    GlobalMessages()->SetOnMessage([this](TMessagesList&, const TMessageItem& item) {
      std::lock_guard<std::mutex> lock(m_);
      EXPECT_EQ(item.Source, "VT Guard Service");
      EXPECT_EQ(item.Severity, tmsMessage);
      log_.push_back(item.Msg);
    });
  }
  void TearDown() override { DoneMessagesModule(); }

  // Copies under the lock, so a listener appending at the same moment does not race the read.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
  }

  // The identifier of the running process whose path contains text, or 0.
  static uint32_t FindProcess(const std::string& text) {
    // Matches the text anywhere in the full path, case-sensitively, and returns the first hit.
    ProcessList list;
    GetProcessList(list);
    for (const auto& e : list)
      if (e.path.find(text) != std::string::npos) return e.pid;
    return 0;
  }

  std::mutex m_;
  std::vector<std::string> log_;
};

TEST_F(GuardServiceTest, StartLaunchesTheServerBesideTheGuardAndStopTerminatesIt) {
  StubFolder app("guard-app");
  app.CopyStub();
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  guard.ServiceCreate();
  bool started = false;
  // Start launches VTServer.exe from the guard's own folder and logs Starting, then Started with
  // the new identifier.
  guard.ServiceStart(started);
  EXPECT_TRUE(started);
  const uint32_t pid = guard.ServerProcessId();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(IsProcessAlive(pid));
  EXPECT_EQ(GetProcessImagePath(pid), app.path() + "VTServer.exe");

  guard.CheckServer();  // already running: no second launch
  EXPECT_EQ(guard.ServerProcessId(), pid);

  bool stopped = false;
  // Stop terminates the tracked server, resets the identifier to 0, and logs Stopping and Stopped;
  // termination is not awaited, hence the poll.
  guard.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(guard.ServerProcessId(), 0u);
  EXPECT_TRUE(WaitFor([&] { return !IsProcessAlive(pid); }));
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"Vistrel Server Starting...",
                                      "Vistrel Server Started. (PID " + std::to_string(pid) + ")",
                                      "Vistrel Server Stopping...", "Vistrel Server Stopped."}));
}

TEST_F(GuardServiceTest, MissingServerLogsFileNotFoundOnEveryCheck) {
  // No stub is copied, so every launch fails; the service still reports started, and the check
  // retries and logs the same failure with error 2.
  StubFolder app("guard-empty");
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  bool started = false;
  guard.ServiceStart(started);
  EXPECT_TRUE(started);  // the service runs even without its server
  guard.CheckServer();
  EXPECT_EQ(guard.ServerProcessId(), 0u);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Vistrel Server Starting...",
                                             "Vistrel Server Error during start. Error: 2",
                                             "Vistrel Server Error during start. Error: 2"}));
}

TEST_F(GuardServiceTest, PathTooLongForTheCommandLineIsRefused) {
  StubFolder app("guard-long");
  // 250 extra characters in the folder name make the server path too long, and the launch is
  // refused with error 206.
  TVistrelGuardService guard(app.path() + std::string(250, 'd') + kPathDelimiter + "VTGuard.exe");
  bool started = false;
  guard.ServiceStart(started);
  EXPECT_EQ(Log().back(), "Vistrel Server Error during start. Error: 206");
}

// Whether a server started by someone else, under this file name, keeps the
// guard from launching its own: the name need only appear in the path, with
// the same letter case.
TEST_F(GuardServiceTest, ForeignServerCountsByCaseSensitivePathAndSurvivesTheStop) {
  const struct {
    const char* name;
    bool counts;
  } cases[] = {{"VTServer.exe", true}, {"XVTServer.exe", true}, {"vtserver.exe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    StubFolder other("guard-foreign");
    const uint32_t foreign = other.Start(other.CopyStub(c.name));
    // Waits until the process list shows the foreign stub before starting the guard, so the
    // guard's own search can see it.
    ASSERT_TRUE(WaitFor([&] { return FindProcess(other.path() + c.name) == foreign; }));
    StubFolder app("guard-app2");
    app.CopyStub();
    TVistrelGuardService guard(app.path() + "VTGuard.exe");
    bool flag = false;
    guard.ServiceStart(flag);
    // When the foreign server counts, the guard tracks nothing, its stop logs only Stopping and
    // leaves the foreign process running; otherwise it launches its own server and logs all four
    // lines.
    EXPECT_EQ(guard.ServerProcessId() == 0, c.counts);
    guard.ServiceStop(flag);
    EXPECT_TRUE(IsProcessAlive(foreign));
    const auto log = Log();
    if (c.counts) {
      EXPECT_EQ(log, (std::vector<std::string>{"Vistrel Server Starting...",
                                               "Vistrel Server Stopping..."}));
    } else {
      ASSERT_EQ(log.size(), 4u);
      EXPECT_EQ(log[3], "Vistrel Server Stopped.");
    }
  }
}

TEST_F(GuardServiceTest, ServerThatAlreadyExitedLeavesOnlyTheStoppingLine) {
  StubFolder app("guard-exited");
  app.CopyStub();
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  bool flag = false;
  guard.ServiceStart(flag);
  const uint32_t pid = guard.ServerProcessId();
  ASSERT_NE(pid, 0u);
  // Writing this mode into the folder makes the running stub exit; once it is gone, the stop logs
  // no Stopped line.
  app.SetMode("exit 0");
  ASSERT_TRUE(WaitFor([&] { return !IsProcessAlive(pid); }));
  guard.ServiceStop(flag);
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "Vistrel Server Stopping...");
}

TEST_F(GuardServiceTest, IdentifierReusedByAnotherProgramIsNeverTerminated) {
  StubFolder other("guard-reuse");
  other.Start(other.CopyStub());  // keeps IsServerRunning true
  TVistrelGuardService guard(other.path() + "VTGuard.exe");
  // Pretend our server ended and the system gave its identifier to this test program.
  GuardServiceTestPeer::Track(guard, CurrentProcessId(), other.path() + "VTServer.exe");
  GuardServiceTestPeer::StopServer(guard);
  // The tracked image path no longer matches the process now holding the identifier, so it is not
  // terminated; the error is logged and the identifier forgotten.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Vistrel Server Error during stopping. Error: 87"}));
  EXPECT_EQ(guard.ServerProcessId(), 0u);
}

TEST_F(GuardServiceTest, ShutdownOnlyLogs) {
  StubFolder app("guard-shutdown");
  app.CopyStub();
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  bool flag = false;
  guard.ServiceStart(flag);
  const uint32_t pid = guard.ServerProcessId();
  // Shutdown only writes a log line; the server keeps running and is ended later by the StubFolder
  // destructor.
  guard.ServiceShutdown();
  EXPECT_EQ(Log().back(), "Shut down.");
  EXPECT_TRUE(IsProcessAlive(pid));
}

// The watchdog on the real application timer, with a clock that runs a
// hundred times faster so that its 15-second period passes in 150 ms.
uint32_t FastTicks() {
  // The start is captured on the first call; adding 1 keeps even the first reading above zero.
  static const uint32_t start = TickCount32();
  return (TickCount32() - start) * 100u + 1u;
}

class GuardWatchdogTest : public GuardServiceTest {
 protected:
  void SetUp() override {
    // The tick source is swapped before the runtime exists, so its timers use the fast clock from
    // the start, and it is restored only after the runtime is gone.
    previous_ = SetTickSource(FastTicks);
    GuardServiceTest::SetUp();
    runtime_.emplace();
  }
  void TearDown() override {
    runtime_.reset();
    GuardServiceTest::TearDown();
    SetTickSource(previous_);
  }
  size_t CountStarted() {
    size_t n = 0;
    // Counts lines starting with the Started prefix, which the guard logs once per successful
    // launch.
    for (const auto& line : Log()) n += line.rfind("Vistrel Server Started. (PID ", 0) == 0;
    return n;
  }
  TickSource previous_ = nullptr;
  std::optional<CommonRuntime> runtime_;  // the guard program's modules, per test
};

TEST_F(GuardWatchdogTest, KilledServerIsLaunchedAgainByTheNextTick) {
  StubFolder app("watchdog-kill");
  app.CopyStub();
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  bool flag = false;
  guard.ServiceStart(flag);
  const uint32_t first = guard.ServerProcessId();
  ASSERT_NE(first, 0u);
  uint32_t error = 0;
  // The server is killed from outside; the next watchdog tick, about 150 ms of real time later,
  // should launch a second one.
  ASSERT_TRUE(TerminateProcessById(first, 1, 5000, error));
  ASSERT_TRUE(WaitFor([&] { return CountStarted() == 2; }, 20000));
  const uint32_t second = guard.ServerProcessId();
  EXPECT_NE(second, first);
  EXPECT_TRUE(IsProcessAlive(second));
  guard.ServiceStop(flag);
  EXPECT_TRUE(WaitFor([&] { return !IsProcessAlive(second); }));
}

TEST_F(GuardWatchdogTest, StopDuringALaunchingTickWaitsForItAndTerminatesTheNewServer) {
  StubFolder app("watchdog-stop");
  app.CopyStub();
  TVistrelGuardService guard(app.path() + "VTGuard.exe");
  std::atomic<bool> armed{false};
  std::atomic<bool> in_tick{false};
  // Installed before the timer runs; it stretches only the launches after arming.
  GuardServiceTestPeer::BeforeLaunch(guard, [&] {
    // Only launches after arming are slowed, so the first start inside ServiceStart runs at full
    // speed.
    if (!armed) return;
    in_tick = true;
    SleepMs(300);  // a slow launch: the stop arrives meanwhile
  });
  bool flag = false;
  guard.ServiceStart(flag);
  const uint32_t first = guard.ServerProcessId();
  ASSERT_NE(first, 0u);
  armed = true;
  uint32_t error = 0;
  ASSERT_TRUE(TerminateProcessById(first, 1, 5000, error));
  // Once in_tick is set, a watchdog launch is in progress and sleeping, and the stop below is
  // issued inside that window.
  ASSERT_TRUE(WaitFor([&] { return in_tick.load(); }, 20000));
  guard.ServiceStop(flag);  // must wait for the tick, then stop what it launched

  const auto log = Log();
  ASSERT_GE(log.size(), 5u);
  // The line just before Stopping must be the Started from the slow tick, showing that the stop
  // waited for it; no launch may follow Stopping, and the run ends with Stopped.
  const size_t stopping =
      std::find(log.begin(), log.end(), "Vistrel Server Stopping...") - log.begin();
  ASSERT_LT(stopping, log.size());
  EXPECT_EQ(log[stopping - 1].rfind("Vistrel Server Started. (PID ", 0), 0u) << log[stopping - 1];
  EXPECT_EQ(log.back(), "Vistrel Server Stopped.");
  for (size_t i = stopping; i < log.size(); ++i)
    EXPECT_NE(log[i].rfind("Vistrel Server Started.", 0), 0u);
  // Termination does not wait, so the new server may take a moment to go.
  EXPECT_TRUE(WaitFor([&] {
    ProcessList list;
    GetProcessList(list);
    // Done once no process has a path starting with the app folder.
    return std::none_of(list.begin(), list.end(),
                        [&](const ProcessEntry& e) { return e.path.find(app.path()) == 0; });
  })) << "a server from "
      << app.path() << " still runs";
}

}  // namespace
}  // namespace vt
