// Real stub servers for the guard's tests: copies of VTServer.exe (built
// beside the test program) placed in scratch folders and started for real.
#ifndef VT_TESTS_FOUNDATION_GUARD_TEST_UTIL_H_
#define VT_TESTS_FOUNDATION_GUARD_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/process_utils.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process_launch.h"

namespace vt {

// The stub server is expected in the test program's own folder.
inline std::string StubServerPath() { return ExtractFilePath(ExecutablePath()) + "VTServer.exe"; }

// A scratch folder that removes itself and terminates every stub started from it.
class StubFolder {
 public:
  explicit StubFolder(const std::string& name) {
    // The label is joined with the current 32-bit tick count, and a leftover folder of the same
    // name is removed first.
    path_ = std::filesystem::temp_directory_path() /
            ("vt-" + name + "-" + std::to_string(TickCount32()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // Cleanup runs in two passes: first the stubs this object started, then any process whose path
  // contains this folder's name, which also catches servers launched by the guard under test.
  ~StubFolder() {
    for (uint32_t pid : started_) {
      uint32_t err;
      TerminateProcessById(pid, 1, 5000, err);
    }
    ProcessList list;
    GetProcessList(list);
    for (const auto& e : list) {
      if (e.path.find(path_.filename().string()) != std::string::npos) {
        uint32_t err;
        TerminateProcessById(e.pid, 1, 5000, err);
      }
    }
    std::error_code ec;
    // Removal is retried up to 50 times, 100 ms apart, about five seconds in all, while the folder
    // still exists.
    for (int i = 0; i < 50 && std::filesystem::exists(path_); ++i) {
      std::filesystem::remove_all(path_, ec);
      if (ec) SleepMs(100);
    }
  }
  // Always ends with the path delimiter, so callers append file names directly.
  std::string path() const { return path_.string() + kPathDelimiter; }
  std::string CopyStub(const std::string& as_name = "VTServer.exe") const {
    const std::string target = path() + as_name;
    std::filesystem::copy_file(StubServerPath(), target,
                               std::filesystem::copy_options::overwrite_existing);
    // Adds owner read, write and execute permission so the copy can be started.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    return target;
  }
  void SetMode(const std::string& mode) const { std::ofstream(path() + "VTServer.mode") << mode; }
  uint32_t Start(const std::string& exe) {
    uint32_t pid = 0, err = 0;
    // The command line quotes the path; the process starts in this folder, and its identifier is
    // recorded for the destructor.
    EXPECT_TRUE(LaunchProcess("\"" + exe + "\"", exe, path(), pid, err)) << "error " << err;
    started_.push_back(pid);
    return pid;
  }

 private:
  std::filesystem::path path_;
  std::vector<uint32_t> started_;
};

// Polls for up to timeout_ms; true once pred() holds.
template <typename Pred>
bool WaitFor(Pred pred, uint32_t timeout_ms = 10000) {
  // Unsigned subtraction keeps the elapsed time right across a wrap of the 32-bit tick count.
  const uint32_t start = TickCount32();
  while (!pred()) {
    if (TickCount32() - start > timeout_ms) return false;
    SleepMs(20);
  }
  return true;
}

}  // namespace vt

#endif  // VT_TESTS_FOUNDATION_GUARD_TEST_UTIL_H_
