/*
 * These tests cover how RunVistrel chooses an action and exit code from its first argument,
 * calling the start and stop actions passed in instead of real ones. They also check that
 * NetExePath points into the system folder, that a failed guard launch writes one debug line and
 * answers 5, and that stopping a guard that is not installed sends no control.
 */
#include "runner/run_vistrel.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "tests/runner/test_services.h"

namespace vt {
namespace {

// Expected results: no arguments give 1, and a first argument not starting with '/' or '-' gives
// 2. A '/' or '-' followed by exactly "start" or "stop", in any case, runs one action and gives 0.
// Any other option gives 3, and only the first argument counts.
TEST(RunVistrelTest, CommandLineChoosesActionAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int starts;
    int stops;
  } cases[] = {
      {{}, 1, 0, 0},           {{""}, 2, 0, 0},
      {{"start"}, 2, 0, 0},    {{"\\start"}, 2, 0, 0},
      {{" /start"}, 2, 0, 0},  {{"-START"}, 0, 1, 0},
      {{"/Start"}, 0, 1, 0},   {{"/start", "/stop"}, 0, 1, 0},  // further arguments are ignored
      {{"-stop"}, 0, 0, 1},    {{"/STOP"}, 0, 0, 1},
      {{"/restart"}, 3, 0, 0}, {{"/start "}, 3, 0, 0},  // the whole rest must match
      {{"/"}, 3, 0, 0},        {{"--start"}, 3, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.empty() ? std::string("<none>") : "'" + k.args[0] + "'");
    int starts = 0, stops = 0;
    // The start action returns 0 here, which is why the start cases expect exit code 0.
    RunVistrelActions actions{[&] {
                                ++starts;
                                return 0;
                              },
                              [&] { ++stops; }};
    EXPECT_EQ(RunVistrel(k.args, actions), k.exit_code);
    EXPECT_EQ(starts, k.starts);
    EXPECT_EQ(stops, k.stops);
  }
}

TEST(RunVistrelTest, StartAnswersTheLaunchResult) {
  // Start returns whatever the start action returns; the stop action is null because it is never
  // called.
  RunVistrelActions failing{[] { return static_cast<int>(kRunVistrelLaunchFailed); }, nullptr};
  EXPECT_EQ(RunVistrel({"/start"}, failing), 5);
}

TEST(RunVistrelTest, NetExeLivesInTheSystemFolder) {
  const std::string path = NetExePath();
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_TRUE(EqualsIgnoreAsciiCase(path, WideToUtf8(system) + "\\net.exe")) << path;
  EXPECT_NE(GetFileAttributesW(Utf8ToWide(path).c_str()), INVALID_FILE_ATTRIBUTES) << path;
}

TEST(RunVistrelTest, FailedLaunchIsReportedToTheDebuggerAndAnswersFive) {
  std::vector<std::string> lines;
  // The observer is installed only around the call, so lines holds just what StartGuardService
  // wrote.
  SetDebugOutputObserver([&](std::string_view line) { lines.emplace_back(line); });
  const int rc = StartGuardService("C:\\no-such-folder-vt\\net.exe", "C:\\");
  SetDebugOutputObserver(nullptr);
  EXPECT_EQ(rc, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].empty());
}

TEST(RunVistrelTest, StopOfAMissingGuardSendsNothing) {
  // When a real guard service exists, StopGuardService would control it, so the test skips.
  if (ServiceExists(kGuardServiceName))
    GTEST_SKIP() << "a guard service is installed in this prefix";
  CountingApi api;
  StopGuardService(&api);
  EXPECT_EQ(api.controls, 0);
}

}  // namespace
}  // namespace vt
