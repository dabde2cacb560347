// The hvclient program against a server channel in this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/transport/channel_fixture.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace vt {
namespace {

using testing_util::kHello;
using testing_util::Receive;

// exit_code stays -1 when the program cannot be started or does not exit normally.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs the program through the shell with popen. Standard output comes through the pipe, and
// standard error goes to a temporary file that is read after pclose. On Windows nothing runs and
// the default result is returned.
RunResult RunClient(const std::string& args) {
  RunResult r;
#ifdef _WIN32
  (void)args;
#else
  const std::string err_file = ::testing::TempDir() + "hvclient_err.txt";
  // VT_HVCLIENT may name another build of the program (for example the
  // Windows one under Wine) to run against this process's native server.
  const char* other = std::getenv("VT_HVCLIENT");
  const std::string program = other ? other : std::string(VT_BIN_DIR) + "/hvclient";
  // The shell parses args, so the quoted JSON in the tests reaches the program as one argument.
  const std::string command = program + " " + args + " 2>" + err_file;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  r.err = text.str();
  // A Windows build writes its lines in text mode.
  for (std::string* s : {&r.out, &r.err}) {
    // Erasing the first byte of each CRLF leaves plain newlines for the comparisons.
    for (size_t at; (at = s->find("\r\n")) != std::string::npos;) s->erase(at, 1);
  }
#endif
  return r;
}

// Accepts one connection, runs the start and answers one request with
// [id, 0, <its parameters>] unless told to stay silent.
class OneShotServer {
 public:
  // The reply echoes the request with 0 inserted after its id: [7,4117,1,"x"] comes back as
  // [7,0,4117,1,"x"].
  OneShotServer(TEncryptionType encryption, bool reply) {
    thread_ = std::thread([this, encryption, reply] {
      auto* peer = new TCustomIpClient;
      if (!listener_.Accept(*peer)) {
        delete peer;
        return;
      }
      RefPtr<ServerStreamChannel> server(
          new ServerStreamChannel(std::make_unique<TIpTransportChannel>(peer, true)));
      ServerStartOptions options;
      // Only kHello is accepted; the --hello 'NOT IT' case relies on this to get a rejection.
      options.accept_hello = [](std::string_view hello) { return hello == kHello; };
      options.encryption = encryption;
      if (server->Accept(options) != ServerStartResult::kAccepted) return;
      PacketPtr request = Receive(*server);
      if (!request) return;
      if (reply) {
        PacketPtr answer = NewPacket();
        answer->PutVar(request->GetVar(0));
        answer->Put(0);
        for (int i = 1; i < request->GetCount(); ++i) answer->PutVar(request->GetVar(i));
        server->SendMessage(answer);
      }
      // Until the client has gone.
      bool alive = true;
      while (alive) alive = server->ReadChannelData(100, request);
    });
  }
  // The thread ends once the client disconnects or the start fails, so the destructor waits for
  // the client run to finish.
  ~OneShotServer() { thread_.join(); }
  std::string port() const { return listener_.port(); }

 private:
  testing::LoopbackListener listener_;
  std::thread thread_;
};

class HvclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "runs the native program";
#endif
  }
};

TEST_F(HvclientTest, EachCipherRoundTrip) {
  for (TEncryptionType type : {encNone, encTea, enc3Des, encAES}) {
    SCOPED_TRACE(type);
    OneShotServer server(type, true);
    // The cipher type is passed as its numeric enum value.
    const RunResult r = RunClient("--port " + server.port() + " --cipher " + std::to_string(type) +
                                  " --send '[7,4117,1,\"x\"]'");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[7,0,4117,1,\"x\"]\n");
  }
}

// Each failure has its own exit code and a single line on standard error: 3 for no connection, 4
// for a refused hello, 6 for no reply in time and 2 for bad JSON.
TEST_F(HvclientTest, FailuresAreOneLineAndNonZero) {
  std::string closed_port;
  {
    // The listener is destroyed at the end of this block, leaving a port that was just free and
    // now refuses connections.
    testing::LoopbackListener gone;
    closed_port = gone.port();
  }
  {
    const RunResult r = RunClient("--port " + closed_port + " --send '[1,4117,1]'");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "hvclient: cannot connect to 127.0.0.1:" + closed_port + "\n");
  }
  {
    OneShotServer server(encNone, true);
    const RunResult r =
        RunClient("--port " + server.port() + " --hello 'NOT IT' --send '[1,4117,1]'");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "hvclient: hello rejected by 127.0.0.1:" + server.port() + "\n");
  }
  {
    // The AES server accepts the request but never answers, so the 0.5 second time-out decides the
    // result.
    OneShotServer server(encAES, false);
    const RunResult r = RunClient("--port " + server.port() + " --timeout 0.5 --send '[1,4117,1]'");
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("hvclient: no reply within"), std::string::npos) << r.err;
  }
  {
    const RunResult r = RunClient("--send '[1,'");
    EXPECT_EQ(r.exit_code, 2);
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(r.err.rfind("hvclient: invalid packet JSON", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace vt
