// hvclient's request/response modes, the program run against the server in
// this process. POSIX only: the Windows build of the program is checked by
// hand under Wine against the native server.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/client/client_fixture.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vt::testing {
namespace {

#ifndef _WIN32

// exit_code stays -1 when popen fails or the program does not exit normally.
struct Result {
  int exit_code = -1;
  std::string out;
};

// `with_errors`: standard error goes into `out` too.
Result RunHvclient(const std::string& args, bool with_errors = false) {
  // Runs the built hvclient through the shell. Standard error is discarded unless with_errors is
  // set.
  const std::string command =
      std::string(VT_BIN_DIR) + "/hvclient " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
  Result r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) r.out += buf;
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns the last non-empty line, ignoring trailing newlines. For "a\nb\n\n", end is 2 and start
// is 1, so the result is "b". Text that is empty or only newlines gives "".
std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(HvclientModes, RequestRequestsAndIdle) {
  const std::string port = " --port " + SharedPeerPort();
  // A login prints "cc 0" and then a JSON array holding a 32-character hex token and 0.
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

  // More idle connections than the server used to serve at once.
  Result many = RunHvclient("--idle 1 --connections 100" + port);
  EXPECT_EQ(many.exit_code, 0) << many.out;

  // Exit code 2 covers mixing --requests with --idle, request code 70000 and malformed JSON
  // params.
  EXPECT_EQ(RunHvclient("--requests 5 --idle 1" + port).exit_code, 2);
  EXPECT_EQ(RunHvclient("--request 70000" + port).exit_code, 2);
  EXPECT_EQ(RunHvclient("--request 4117 --params '[1,' " + port).exit_code, 2);
}

TEST(HvclientModes, TheCipherAskedForIsChecked) {
  const std::string port = " --port " + SharedPeerPort();
  EXPECT_EQ(RunHvclient("--requests 20 --cipher 0" + port).exit_code, 0);
  // The program exits with code 5 and names both ciphers when the server picks a different one
  // from the one asked for.
  Result other = RunHvclient("--requests 20 --cipher 3" + port, true);
  EXPECT_EQ(other.exit_code, 5);
  EXPECT_EQ(other.out, "hvclient: server chose cipher none, not AES\n");
}

// A server that takes the connection (the system does, from the listen
// queue) and never answers the hello.
class SilentServer {
 public:
  // Binds the loopback address with port 0 so the system picks a free port, which getsockname then
  // reads back. The socket listens but never accepts.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~SilentServer() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// In every mode, a hello that gets no answer within 0.3 s must end with exit code 6 and the
// time-out message.
TEST(HvclientModes, AHelloWithoutAnswerIsATimeOutNotARefusal) {
  SilentServer server;
  for (const std::string mode : {"--send '[1,4117,1]'", "--request 4117", "--idle 1"}) {
    SCOPED_TRACE(mode);
    Result r = RunHvclient(mode + " --hello-timeout 0.3 --port " + server.port(), true);
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.out, "hvclient: no answer to the hello in 0.3 s\n");
  }
}

#endif

}  // namespace
}  // namespace vt::testing
