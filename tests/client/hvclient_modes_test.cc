// hvclient's request/response modes, the program run against the server in
// this process. POSIX only: the Windows build of the program is checked by
// hand under Wine against the native server.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/client/client_fixture.h"

namespace vt::testing {
namespace {

#ifndef _WIN32

struct Result {
  int exit_code = -1;
  std::string out;
};

Result RunHvclient(const std::string& args) {
  const std::string command = std::string(VT_BIN_DIR) + "/hvclient " + args + " 2>/dev/null";
  Result r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) r.out += buf;
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(HvclientModes, RequestRequestsAndIdle) {
  const std::string port = " --port " + SharedPeerPort();
  Result login = RunHvclient("--request 4101 --params '[\"admin\",\"secret\"]'" + port);
  EXPECT_EQ(login.exit_code, 0);
  EXPECT_TRUE(std::regex_match(login.out, std::regex("cc 0\n\\[\"[0-9a-f]{32}\",0\\]\n")))
      << login.out;

  Result refused = RunHvclient("--request 60000" + port);
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.out.rfind("cc -32768\n[\"ERequestNotSupported\"", 0), 0u) << refused.out;

  Result rate = RunHvclient("--requests 200 --threads 2" + port);
  EXPECT_EQ(rate.exit_code, 0);
  EXPECT_TRUE(
      std::regex_match(LastLine(rate.out), std::regex("[0-9]+ requests/s, median [0-9]+ us")))
      << rate.out;

  Result idle = RunHvclient("--idle 1 --connections 3" + port);
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_TRUE(std::regex_match(LastLine(idle.out), std::regex("cpu [0-9]+\\.[0-9]{3} s")))
      << idle.out;

  EXPECT_EQ(RunHvclient("--requests 5 --idle 1" + port).exit_code, 2);
  EXPECT_EQ(RunHvclient("--request 70000" + port).exit_code, 2);
  EXPECT_EQ(RunHvclient("--request 4117 --params '[1,' " + port).exit_code, 2);
}

#endif

}  // namespace
}  // namespace vt::testing
