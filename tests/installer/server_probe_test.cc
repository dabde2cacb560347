// ReadHalvoraServerConfig as a setup program meets it: the library loaded by
// path, the export called against substitute monitoring servers on loopback
// (hvpeer's server in this process, and peers that misbehave on purpose).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#endif

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "installer/halvora_server_connection.h"
#include "platform/socket_server.h"
#include "tests/client/client_fixture.h"
#include "tests/client/test_server.h"
#include "tests/server_client/secret_outputs.h"
#include "tests/installer/test_listener.h"

namespace vt {
namespace {

using testing::Peer;

// The password every peer accepts for the user admin; the log and output checks below search for
// it.
constexpr char kPassword[] = "s3cret-Pw";

// Builds a peer that listens at the given address, knows only admin with kPassword, and logs its
// requests, so ThePasswordIsInNoLogLine has lines to search.
hvpeer::PeerSettings PeerOn(const std::string& listen) {
  hvpeer::PeerSettings s;
  s.listen = listen;
  s.users["admin"] = kPassword;
  s.log_requests = true;
  return s;
}

class ServerProbeTest : public ::testing::Test {
 protected:
  // The library is loaded once for the whole suite from the test executable's own directory.
  // release() hands it to the raw static, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    std::string error;
    library_ = DynamicLibrary::Load(
                   ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName(), error)
                   .release();
    ASSERT_NE(library_, nullptr) << error;
    // probe_ is null when the library has no export of that name, and the assertion stops the
    // suite there.
    probe_ = ExportAs<TextExport3>(*library_, "ReadHalvoraServerConfig");
    ASSERT_NE(probe_, nullptr);
  }
  static void TearDownTestSuite() {
    // probe_ points into this library, so no test may call it after this point.
    delete library_;
    library_ = nullptr;
  }

  static std::string Read(const std::string& address, const std::string& port,
                          const std::string& password = kPassword) {
    // A null answer becomes "(null)", because building a std::string from a null pointer is
    // undefined. A missing answer then fails as a plain string mismatch.
    const char* answer = probe_(address.c_str(), port.c_str(), password.c_str());
    return answer ? answer : "(null)";
  }

  static DynamicLibrary* library_;
  static TextExport3 probe_;
};

DynamicLibrary* ServerProbeTest::library_ = nullptr;
TextExport3 ServerProbeTest::probe_ = nullptr;

TEST_F(ServerProbeTest, AnswerForEachKindOfServer) {
  const auto with = [](auto change) {
    hvpeer::PeerSettings s = PeerOn("127.0.0.2");
    change(s);
    return s;
  };
  const struct {
    const char* what;
    hvpeer::PeerSettings settings;
    std::string password;
    std::string expected;
  } cases[] = {
      {"accepted", with([](auto&) {}), kPassword, "0~127.0.0.2~15.0.0.0~80~http"},
      {"accepted, https", with([](auto& s) {
         // With SSL on, the answer carries the https port and scheme: "…~443~https" in place of
         // "…~80~http".
         s.web_access.use_ssl = -1;
         s.web_access.https_port = 443;
       }),
       kPassword, "0~127.0.0.2~15.0.0.0~443~https"},
      {"oldest served", with([](auto& s) { s.version = "9.0.0.0"; }), kPassword,
       "0~127.0.0.2~9.0.0.0~80~http"},
      {"older server", with([](auto& s) { s.version = "8.5.0.0"; }), kPassword, "10~8.5.0.0"},
      {"two-part version", with([](auto& s) { s.version = "9.0"; }), kPassword, "10~9.0"},
      {"wrong password", with([](auto&) {}), "not it", "2"},
      {"the server's own refusal code", with([](auto& s) { s.wrong_password_result = 1001; }), "",
       "1001"},
      {"another generation", with([](auto& s) { s.hello = "MORVEX HALVORA 14"; }), kPassword, "9"},
      // There the local-user login runs instead of the password's, and this
      // machine has no local access credential: no login.
      {"local host", PeerOn("127.0.0.1"), kPassword, "-1"},
  };
  // Each case gets its own peer, which closes at the end of the iteration. The probe is pointed at
  // the address the peer listens on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(c.settings);
    EXPECT_EQ(Read(c.settings.listen, peer.port(), c.password), c.expected);
  }
}

TEST_F(ServerProbeTest, NoServerOrNoAddress) {
  // The listener is opened and closed inside the block, so the port it got is one where nothing
  // listens any more. Connecting there answers "-1".
  std::string refused;
  {
    TestListener listener;
    refused = std::to_string(listener.port());
  }
  EXPECT_EQ(Read("127.0.0.2", refused), "-1");
  // An unresolvable name, an IPv6 address and an empty address all give "11", the same answer as
  // no address.
  EXPECT_EQ(Read("no-such-host.invalid", "12009"), "11");
  EXPECT_EQ(Read("::1", "12009"), "11");
  EXPECT_EQ(Read("", "12009"), "11");
}

// A peer that takes the connection and then does not behave like a server.
class MisbehavingPeer {
 public:
  // How far the fake server follows the exchange before it closes the connection.
  enum Mode { kDropAfterHello, kGarbageAfterHello, kDropAfterOk };

  // Port "0" lets the system pick a port, and BoundPort reads back the one it chose. The accept
  // handler runs Serve for each client.
  explicit MisbehavingPeer(Mode mode) : mode_(mode) {
    server_.SetLocalHost("127.0.0.2");
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    port_ = std::to_string(server_.BoundPort());
  }
  ~MisbehavingPeer() { server_.Close(); }
  const std::string& port() const { return port_; }

 private:
  // Reads the two lines a client sends first, then answers according to mode_ and closes. The
  // receive timeout keeps a client that sends nothing from holding the handler indefinitely.
  void Serve(TCustomIpClient& client) {
    client.SetReceiveTimeOut(10000);
    client.Receiveln("\r");  // hello
    client.Receiveln("\r");  // packet format
    switch (mode_) {
      case kDropAfterHello:
        break;
      case kGarbageAfterHello:
        // A line that is not "OK", with bytes outside printable text.
        client.Sendln("\x01\x02 garbage, not OK \xFF", "\r");
        break;
      case kDropAfterOk:
        client.Sendln("OK", "\r");
        break;
    }
    client.Close();
  }

  // Fixed at construction; Serve reads it for every accepted client.
  Mode mode_;
  TCustomTcpServer server_;
  std::string port_;
};

TEST_F(ServerProbeTest, PeersThatAreNoServerGiveADefinedAnswer) {
  const struct {
    const char* what;
    MisbehavingPeer::Mode mode;
    std::string expected;
  } cases[] = {
      // No answer to the hello reads like a refusal of it.
      {"drops after the hello", MisbehavingPeer::kDropAfterHello, "9"},
      {"answers garbage", MisbehavingPeer::kGarbageAfterHello, "9"},
      // Accepted, then no cipher byte: the connection start fails.
      {"drops after OK", MisbehavingPeer::kDropAfterOk, "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingPeer peer(c.mode);
    EXPECT_EQ(Read("127.0.0.2", peer.port()), c.expected);
  }
}

// Outside Windows the registry lives in the file named by VT_REGISTRY_FILE. Writing the peer's
// port under the server's key lets an empty port argument resolve to it. Only non-fatal checks
// come before the cleanup, so the variable is always cleared and the file removed.
TEST_F(ServerProbeTest, EmptyPortTakesTheServersRegistryPort) {
#ifdef _WIN32
  GTEST_SKIP() << "the machine's registry is not the test's to change";
#else
  const std::string file = ::testing::TempDir() + "probe-registry.reg";
  SetEnv("VT_REGISTRY_FILE", file);
  Peer peer(PeerOn("127.0.0.2"));
  RegistryKey::Create(RegistryHive::kLocalMachine,
                      "SOFTWARE\\Morvex\\Halvora\\15\\HVServer\\Options\\ServerConfiguration")
      ->WriteString("Port", peer.port());
  EXPECT_EQ(Read("127.0.0.2", ""), "0~127.0.0.2~15.0.0.0~80~http");
  SetEnv("VT_REGISTRY_FILE", "");
  std::remove(file.c_str());
#endif
}

// Each caller gets its own answer, whatever the others ask meanwhile.
TEST_F(ServerProbeTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  hvpeer::PeerSettings old_settings = PeerOn("127.0.0.2");
  old_settings.version = "8.5.0.0";
  Peer current(PeerOn("127.0.0.2")), old(old_settings);
  std::string refused;
  {
    TestListener listener;
    refused = std::to_string(listener.port());
  }
  const struct {
    std::string port, password, expected;
  } calls[] = {
      {current.port(), kPassword, "0~127.0.0.2~15.0.0.0~80~http"},
      {current.port(), "wrong", "2"},
      {old.port(), kPassword, "10~8.5.0.0"},
      {refused, kPassword, "-1"},
  };
  // There are four threads, one per call, and each asks three times. A mismatch is reported per
  // answer and counted in an atomic shared by all threads. Each lambda captures call by reference,
  // which refers into calls; that array outlives the threads because they are joined before the
  // function returns.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (const auto& call : calls) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const std::string answer = Read("127.0.0.2", call.port, call.password);
        if (answer != call.expected) {
          ++wrong;
          ADD_FAILURE() << "expected " << call.expected << ", got " << answer;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerProbeTest, ThePasswordIsInNoLogLine) {
  Peer peer(PeerOn("127.0.0.2"));
  // One right and one wrong password. The wrong one is kPassword plus "x", so a logged copy of it
  // would still contain kPassword.
  Read("127.0.0.2", peer.port());
  Read("127.0.0.2", peer.port(), std::string(kPassword) + "x");
  // A non-empty log shows that requests were logged at all, so the absence check below has lines
  // to look at.
  const auto lines = peer.Lines();
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// A server that quotes the password back in its login exception. The
// statically linked probe shows its outputs to SecretOutputs; the loaded
// library has its own copies of everything and writes its debug output to
// standard error natively, which is caught around the call there.
constexpr char kQuotedPassword[] = "Pw~7\"secret";

// Besides the whole password, the part after the quote character is searched on its own. This
// catches an output that cut the password at the quote.
void ExpectNoPassword(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(kQuotedPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// The statically linked probe is called directly here, and SecretOutputs collects what it writes.
TEST(ServerProbeSecretsTest, AQuotedPasswordIsInNoOutputOfTheProbe) {
  testing::Quoting quoting(/*logins_raise=*/true);
  testing::TestServer server(quoting.Script(), {.listen = "127.0.0.2"});
  testing::SecretOutputs outputs;
  // The login raised, so the connection failed with something else than a
  // client error of its own.
  EXPECT_EQ(ReadHalvoraServerConfig("127.0.0.2", server.port(), kQuotedPassword), "8");
  EXPECT_GE(quoting.logins(), 1);
  const std::vector<std::string> all = outputs.All();
  ExpectNoPassword(all);
  // What was reported is the server's text, counted, with the password out.
  std::vector<std::string> counters = outputs.With("counter: Exceptions.");
  ASSERT_FALSE(counters.empty()) << testing::JoinLines(all);
  EXPECT_NE(counters[0].find("Login failed for admin with password <hidden>"), std::string::npos)
      << counters[0];
  EXPECT_FALSE(outputs.With("- Exception: Server Exception").empty()) << testing::JoinLines(all);
}

#ifndef _WIN32
TEST_F(ServerProbeTest, AQuotedPasswordIsInNoOutputOfTheLoadedLibrary) {
  testing::Quoting quoting(/*logins_raise=*/true);
  testing::TestServer server(quoting.Script(), {.listen = "127.0.0.2"});
  // The variable is removed for the call, and its earlier value is put back afterwards only if it
  // had one.
  const char* quiet = std::getenv("VT_QUIET_DEBUG_OUTPUT");
  const std::string was_quiet = quiet ? quiet : "";
  unsetenv("VT_QUIET_DEBUG_OUTPUT");
  char path[] = "/tmp/vt-probe-stderr-XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  // The flush before the redirection keeps earlier buffered output out of the capture file. The
  // flush after it pushes this side's buffered output in before standard error is restored. The
  // redirection works on the descriptor, so direct writes to it land in the file too.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  const std::string answer = Read("127.0.0.2", server.port(), kQuotedPassword);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(capture);
  if (quiet) setenv("VT_QUIET_DEBUG_OUTPUT", was_quiet.c_str(), 1);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(path);

  EXPECT_EQ(answer, "8");
  ExpectNoPassword(lines);
  // At least one captured line must show <hidden>, proving output was produced and masked rather
  // than absent.
  bool reported = false;
  for (const std::string& line : lines)
    reported = reported || line.find("<hidden>") != std::string::npos;
  EXPECT_TRUE(reported) << testing::JoinLines(lines);
}
#endif

}  // namespace
}  // namespace vt
