/*
 * Exercises the process helpers against this test program and real stub servers: the process list,
 * liveness checks, termination, and the errors reported for unknown identifiers and missing
 * programs.
 */
#include <gtest/gtest.h>

#include "guard/process_utils.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "tests/guard/guard_test_util.h"

namespace vt {
namespace {

TEST(ProcessUtilsTest, ListHoldsThisProgramWithItsFullPathAndNeverTheSystemIds) {
  // Starting with a stale entry shows that GetProcessList replaces the list rather than appending
  // to it.
  ProcessList list{{"stale", 1}};
  GetProcessList(list);
  ASSERT_FALSE(list.empty());
  bool found_self = false;
  for (const ProcessEntry& e : list) {
    // Identifiers 0 and 4 must never appear in the list.
    EXPECT_NE(e.pid, 0u);
    EXPECT_NE(e.pid, 4u);
    EXPECT_FALSE(e.path.empty());
    if (e.pid == CurrentProcessId()) {
      found_self = true;
      EXPECT_EQ(ExtractFileName(e.path), ExtractFileName(ExecutablePath()));
    }
  }
  EXPECT_TRUE(found_self);
  EXPECT_LE(list.size(), kMaxProcessIds);
}

TEST(ProcessUtilsTest, AliveUntilTerminatedThenGone) {
  StubFolder folder("alive");
  const uint32_t pid = folder.Start(folder.CopyStub());
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(IsProcessAlive(pid));
  EXPECT_EQ(GetProcessImagePath(pid), folder.path() + "VTServer.exe");

  uint32_t error = 0;
  EXPECT_TRUE(TerminateProcessById(pid, 1, 5000, error));
  EXPECT_TRUE(WaitFor([&] { return !IsProcessAlive(pid); }));

  // Once the process is gone, the overload with an error out-parameter also reports it as not
  // alive.
  uint32_t alive_error = 0;
  EXPECT_FALSE(IsProcessAlive(pid, alive_error));
}

TEST(ProcessUtilsTest, UnknownIdentifierFailsWithTheSystemsError) {
  const uint32_t unused = 0x3FFFFFF0;  // far above any identifier either system hands out here
  uint32_t error = 0;
  EXPECT_FALSE(IsProcessAlive(unused, error));
  EXPECT_NE(error, 0u);
  error = 0;
  // Terminating an unknown identifier also fails with a nonzero error.
  EXPECT_FALSE(TerminateProcessById(unused, 1, error));
  EXPECT_NE(error, 0u);
}

TEST(ProcessUtilsTest, ProcessThatExitedOnItsOwnIsNotAlive) {
  StubFolder folder("exited");
  folder.SetMode("exit 3");
  const uint32_t pid = folder.Start(folder.CopyStub());
  // A stub set to exit on its own drops out of both the liveness check and the process list.
  EXPECT_TRUE(WaitFor([&] { return !IsProcessAlive(pid); }));
  ProcessList list;
  GetProcessList(list);
  for (const auto& e : list) EXPECT_NE(e.pid, pid) << e.path;
}

TEST(ProcessUtilsTest, LaunchOfAMissingProgramReportsFileNotFound) {
  StubFolder folder("missing");
  uint32_t pid = 0, error = 0;
  const std::string exe = folder.path() + "VTServer.exe";
  // Launching a path where no file exists fails with error 2, file not found.
  EXPECT_FALSE(LaunchProcess("\"" + exe + "\"", exe, folder.path(), pid, error));
  EXPECT_EQ(error, 2u);
}

}  // namespace
}  // namespace vt
