// On Linux the monitoring server's "service" is a process with the command
// name HVServerSvc: running counts, stopped by a signal (paused) or ended
// does not.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "installer/prepwright.h"
#include "platform/clock.h"

extern char** environ;

namespace vt {
namespace {

template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (pred()) return true;
    SleepMs(20);
  }
  return pred();
}

class FakeService {
 public:
  // A copy of sleep(1) named like the service, so that its command name matches.
  explicit FakeService(const std::string& name) {
    char tmpl[] = "/tmp/vt-hvsvc-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string exe = dir_ + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", exe, ec);
    if (ec) return;
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all, ec);
    char arg0[] = "service";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~FakeService() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

TEST(ServicePosixTest, RunningOnlyWhileAProcessOfThatNameRunsUnstopped) {
  ASSERT_EQ(HVServerServiceRunning(), 0) << "a process named HVServerSvc already runs here";
  {
    FakeService other("HVServerSvcX");  // another name does not count
    ASSERT_GT(other.pid(), 0);
    EXPECT_FALSE(WaitFor([] { return HVServerServiceRunning() == 1; }, 300));
  }
  FakeService service(kMonitoringServiceName);
  ASSERT_GT(service.pid(), 0);
  EXPECT_TRUE(WaitFor([] { return HVServerServiceRunning() == 1; }));

  kill(service.pid(), SIGSTOP);  // paused
  EXPECT_TRUE(WaitFor([] { return HVServerServiceRunning() == 0; }));
  kill(service.pid(), SIGCONT);
  EXPECT_TRUE(WaitFor([] { return HVServerServiceRunning() == 1; }));

  service.Stop();  // stopped and gone
  EXPECT_EQ(HVServerServiceRunning(), 0);
}

}  // namespace
}  // namespace vt
