// The monitoring-server client's address changes, the local-user switch on
// a logged-in connection, and the name the server's console announces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "common/lib/main_thread.h"
#include "platform/paths.h"
#include "server_client/halvora_client.h"
#include "tests/server_client/server_client_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

size_t Connections(Peer& peer) { return peer.LinesWith("] connected from").size(); }
size_t Closed(Peer& peer) { return peer.LinesWith("] closed:").size(); }

using HalvoraClientPathsTest = HalvoraClientFixture;

// --- Reconnect -------------------------------------------------------------------------

TEST_F(HalvoraClientPathsTest, ReconnectKeepsAnEqualAddressAndMovesToAnotherOne) {
  registry_.SetCredential(kCredential);
  Peer first(PeerWithCredential());
  Peer second(PeerWithCredential());
  RefPtr<IHVClient> client = NewHalvoraClient("127.0.0.1", first.port(), 0, false, false, true);
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());
  const int32_t connection = client->RemoteClient()->Client()->ConnectionID();

  // The address it has: the connection stays as it is.
  client->Reconnect("127.0.0.1", first.port());
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemoteClient()->Client()->ConnectionID(), connection);
  EXPECT_EQ(Connections(first), 1u);
  EXPECT_EQ(Closed(first), 0u);

  // Another port: closed here, opened and logged in there.
  client->Reconnect("127.0.0.1", second.port());
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemotePort(), second.port());
  EXPECT_TRUE(PumpUntil([&] { return Closed(first) == 1; }));
  EXPECT_EQ(Connections(second), 1u);
  EXPECT_EQ(second.LinesWith("login local user accepted").size(), 1u);
  EXPECT_EQ(Connections(first), 1u);
}

TEST_F(HalvoraClientPathsTest, ReconnectWithEmptyTextsFollowsTheRegistryOnLaterOpens) {
  registry_.SetCredential(kCredential);
  Peer first(PeerWithCredential());
  Peer second(PeerWithCredential());
  Peer moved(PeerWithCredential());
  registry_.SetPortText(second.port());
  RefPtr<IHVClient> client = NewHalvoraClient("127.0.0.1", first.port(), 0, false, false, true);
  client->SetAutoReconnect(false);
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());

  // No address and no port: the loopback address and the registry's port.
  client->Reconnect("", "");
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemoteHost(), "127.0.0.1");
  EXPECT_EQ(client->RemotePort(), second.port());
  EXPECT_EQ(second.LinesWith("login local user accepted").size(), 1u);

  // The port stays "not given": a later open reads the registry again.
  registry_.SetPortText(moved.port());
  client->RemoteClient()->Close(false);
  ASSERT_FALSE(client->Connected());
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemotePort(), moved.port());
  EXPECT_EQ(Connections(moved), 1u);
}

TEST_F(HalvoraClientPathsTest, ReconnectOfAClosedClientOpensIt) {
  Peer peer(PeerWithCredential(kOtherLoopback));
  PasswordLogin login;
  RefPtr<IHVClient> client = NewHalvoraClient(kOtherLoopback, "1", 0, false, false, true);
  client->SetAutoReconnect(false);
  client->SetOnAuthenticateNeeded(login.Handler());
  ASSERT_FALSE(client->Connected());
  client->Reconnect(kOtherLoopback, peer.port());
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(client->RemotePort(), peer.port());
}

// --- the local-user switch --------------------------------------------------------------

TEST_F(HalvoraClientPathsTest, SwitchingTheLocalUserOffWhileLoggedInLogsInAgainByTheHandler) {
  Peer peer(PeerWithCredential());
  PasswordLogin login;
  RefPtr<IHVClient> client = OpenLocalClient(peer, login);
  ASSERT_TRUE(client->IsAuthenticated());
  ASSERT_EQ(peer.LinesWith("login local user accepted").size(), 1u);
  ASSERT_EQ(login.calls, 0);

  // The same value again changes nothing.
  client->SetAllowLocalUser(true);
  EXPECT_EQ(Connections(peer), 1u);

  // Off: a new connection, and the local user's session does not come
  // back with it through its token; the caller's login runs.
  client->SetAllowLocalUser(false);
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(Connections(peer), 2u);
  EXPECT_EQ(login.calls, 1);
  EXPECT_TRUE(peer.LinesWith("token accepted").empty());
  EXPECT_EQ(peer.LinesWith("login local user accepted").size(), 1u);

  // On again: the local user logs in anew, the handler is not asked.
  client->SetAllowLocalUser(true);
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(Connections(peer), 3u);
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(peer.LinesWith("login local user accepted").size(), 2u);
}

TEST_F(HalvoraClientPathsTest, SwitchingTheLocalUserWhileNotLoggedInOnlyStoresIt) {
  registry_.SetCredential(kCredential);
  Peer peer(PeerWithCredential());
  PasswordLogin login;
  RefPtr<IHVClient> client = NewLocalClient(peer, login);
  client->SetAutoReconnect(false);
  client->SetAllowLocalUser(false);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(Connections(peer), 0u);
  // The next open follows it.
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 1);
  EXPECT_TRUE(peer.LinesWith("login local user").empty());
}

// --- the console's name ---------------------------------------------------------------------

// The child's side: run only as a copy of this program under another name.
TEST(HalvoraApplicationName, AnnouncedByThisProgram) {
  const char* port = std::getenv("VT_ANNOUNCE_PORT");
  if (!port || !*port) GTEST_SKIP() << "runs as a renamed copy of this program";
  PasswordLogin login;
  RefPtr<IHVClient> client = NewHalvoraClient(kOtherLoopback, port, 0, false, false, true);
  client->SetAutoReconnect(false);
  client->SetOnAuthenticateNeeded(login.Handler());
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  client->Finalize();
}

#ifndef _WIN32

TEST(HalvoraApplicationName, TheServerConsoleAnnouncesItselfAsHvConsole) {
  const std::string self = ExecutablePath();
  const std::string dir =
      self.substr(0, self.rfind('/')) + "/app_name_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  struct Case {
    const char* file;
    const char* announced;
  } cases[] = {
      {"HVConsole.exe", "HV Console"},
      // File names compare without letter case on the system it serves.
      {"hvconsole.EXE", "HV Console"},
      {"HVConsole2.exe", "HVConsole2.exe"},
      {"HVConsole", "HVConsole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Peer peer(PeerWithCredential(kOtherLoopback));
    // A hard link, so that the running program's own path has that name.
    const std::string path = dir + "/" + c.file;
    ASSERT_EQ(::link(self.c_str(), path.c_str()), 0) << path;
    const std::string command = "VT_ANNOUNCE_PORT=" + peer.port() + " '" + path +
                                "' --gtest_filter=HalvoraApplicationName.AnnouncedByThisProgram"
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ::unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    EXPECT_EQ(AnnouncedApplication(peer.port(), kOtherLoopback), c.announced);
  }
  ::rmdir(dir.c_str());
}

#endif

}  // namespace
}  // namespace vt::testing
