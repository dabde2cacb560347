/*
 * Tests the Halvora client against test peer servers started through the shared fixture. The cases
 * cover the loopback default and the registry port, the single current client, and the choice
 * between the local-user login, a held token and the caller's login handler. They also cover
 * status and data-version queries, readiness while the server loads its atlas, the cached user
 * profile, plug-in clients, the delayed close, and keeping credentials and tokens out of debug
 * output and the peer's log. Each test starts a Peer, makes a client with NewHalvoraClient, opens
 * it, and checks the client's state against the lines the peer logged. Tests that need the
 * application timer run between InitGlobalTimers and DoneGlobalTimers.
 */
#include "server_client/halvora_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "platform/thread.h"
#include "tests/server_client/server_client_fixture.h"
#include "server_client/hv_services_client.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_server_status.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

using HalvoraClientTest = HalvoraClientFixture;

// --- factory and ports ---------------------------------------------------------------

TEST_F(HalvoraClientTest, FactoryDefaultsToLoopbackAndTheRegistryPort) {
  {
    // With an empty host and port, before any registry port is set, the client targets the
    // loopback address and port 12009.
    RefPtr<IHVClient> client = NewHalvoraClient("", "", 0, false, false, true);
    EXPECT_EQ(client->RemoteHost(), "127.0.0.1");
    EXPECT_EQ(client->RemotePort(), "12009");
  }
  // Registry text that is not a port also falls back to 12009, and a port given to
  // NewHalvoraClient overrides the registry.
  registry_.SetPortText("not a port");
  EXPECT_EQ(NewHalvoraClient("", "", 0, false, false, true)->RemotePort(), "12009");
  EXPECT_EQ(NewHalvoraClient("127.0.0.3", "4321", 0, false, false, true)->RemotePort(), "4321");

  Peer peer(PeerWithCredential());
  // The registry's port and credential let a client with no port given reach this peer and log in
  // as the local user.
  registry_.SetPortText(peer.port());
  registry_.SetCredential(kCredential);
  RefPtr<IHVClient> client = NewHalvoraClient("", "", 0, false, false, true);
  EXPECT_EQ(client->RemotePort(), peer.port());
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());

  // The registry is read again before every open.
  Peer moved(PeerWithCredential());
  registry_.SetPortText(moved.port());
  // Close followed by Open reads the registry again, so RemotePort follows it to the moved peer.
  client->Close();
  EXPECT_FALSE(client->Connected());
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemotePort(), moved.port());
  EXPECT_EQ(moved.LinesWith("login local user accepted").size(), 1u);
}

TEST_F(HalvoraClientTest, OnlyOneCurrentClient) {
  // The fourth argument true makes the new client the current one. A second such client raises
  // AssertionFailed and leaves the first as current.
  RefPtr<IHVClient> first = NewHalvoraClient("", "1", 0, true, false, true);
  EXPECT_EQ(CurrentHalvoraClient().get(), first.get());
  try {
    NewHalvoraClient("", "1", 0, true, false, true);
    FAIL() << "no assertion";
  } catch (const AssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Shared\\ClientServer\\uHalvoraClient"),
              std::string::npos);
  }
  EXPECT_EQ(CurrentHalvoraClient().get(), first.get());
  // Clears the current client, so another one can be made later.
  ReleaseCurrentHalvoraClient();
  EXPECT_FALSE(CurrentHalvoraClient());
}

// --- authentication --------------------------------------------------------------------

TEST_F(HalvoraClientTest, LoopbackUsesTheLocalUserLoginNeverTheHandler) {
  // On the loopback address the client logs in as the local user and receives a connection token;
  // the handler is never called.
  Peer peer(PeerWithCredential());
  PasswordLogin login;
  RefPtr<IHVClient> client = OpenLocalClient(peer, login);
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 0);
  EXPECT_FALSE(client->ConnectionToken().empty());
  EXPECT_EQ(peer.LinesWith("login local user accepted").size(), 1u);
  // The local-user login announces nothing.
  EXPECT_EQ(AnnouncedApplication(peer.port()), "");

  // A reconnect presents the token it got, and a token login announces.
  client->Open(true);
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 0);
  // Open(true) reconnects with the held token. The token login is logged once and announces the
  // application name.
  EXPECT_EQ(peer.LinesWith("token accepted").size(), 1u);
  EXPECT_EQ(AnnouncedApplication(peer.port()), THalvoraClient::ApplicationName());

  // A close forgets the token: the next open logs in as the local user again.
  client->Close();
  // Close drops the token, so the next Open falls back to the local-user login.
  EXPECT_EQ(client->ConnectionToken(), "");
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(peer.LinesWith("login local user accepted").size(), 2u);
  EXPECT_EQ(login.calls, 0);
}

TEST_F(HalvoraClientTest, LoopbackWithoutACredentialStaysClosed) {
  // With no credential in the registry, the local-user login is refused with an empty user and the
  // client stays closed; the handler is not tried.
  Peer peer(PeerWithCredential());
  PasswordLogin login;
  RefPtr<IHVClient> client = NewLocalClient(peer, login);
  client->Open();
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 0);
  EXPECT_EQ(peer.LinesWith("login local user refused").size(), 1u);  // an empty user value
}

// With the local user disallowed, the handler logs in even on loopback, and that login announces
// the application name.
TEST_F(HalvoraClientTest, LoopbackWithTheLocalUserDisallowedCallsTheHandler) {
  Peer peer(PeerWithCredential());
  registry_.SetCredential(kCredential);
  PasswordLogin login;
  RefPtr<IHVClient> client = NewLocalClient(peer, login);
  client->SetAllowLocalUser(false);
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(AnnouncedApplication(peer.port()), THalvoraClient::ApplicationName());
}

TEST_F(HalvoraClientTest, ElsewhereTheHandlerRunsOncePerConnect) {
  Peer peer(PeerWithCredential(kOtherLoopback));
  registry_.SetCredential(kCredential);
  PasswordLogin login;
  RefPtr<IHVClient> client = NewHalvoraClient(kOtherLoopback, peer.port(), 0, false, false, true);
  client->SetOnAuthenticateNeeded(login.Handler());
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(AnnouncedApplication(peer.port(), kOtherLoopback), THalvoraClient::ApplicationName());
  EXPECT_TRUE(peer.LinesWith("login local user").empty());
  client->Close();
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 2);

  // A refused password leaves the connection closed; so does no handler.
  PasswordLogin wrong;
  // A wrong password makes the handler's Login return 2 and leaves the client closed.
  wrong.password = "wrong";
  RefPtr<IHVClient> refused = NewHalvoraClient(kOtherLoopback, peer.port(), 0, false, false, true);
  refused->SetOnAuthenticateNeeded(wrong.Handler());
  refused->Open();
  EXPECT_EQ(wrong.calls, 1);
  EXPECT_EQ(wrong.result, 2);
  EXPECT_FALSE(refused->Connected());
  EXPECT_FALSE(refused->IsAuthenticated());
  // With no handler set, Open fails without throwing and the client stays closed.
  RefPtr<IHVClient> nobody = NewHalvoraClient(kOtherLoopback, peer.port(), 0, false, false, true);
  nobody->Open();
  EXPECT_FALSE(nobody->Connected());
}

TEST_F(HalvoraClientTest, AnAcceptedHeldTokenReplacesTheHandler) {
  Peer peer(PeerWithCredential(kOtherLoopback));
  RefPtr<TCustomClient> raw = NewClient(peer.port(), kHello, kOtherLoopback);
  raw->Open();
  std::string token;
  // A token from a plain login with the same user and password, handed to the client below.
  ASSERT_EQ(raw->Login("admin", "secret", token), 0);
  raw->Close();

  PasswordLogin login;
  RefPtr<IHVClient> client = NewHalvoraClient(kOtherLoopback, peer.port(), 0, false, false, true);
  client->SetOnAuthenticateNeeded(login.Handler());
  client->SetConnectionToken(token);
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 0);
  EXPECT_EQ(AnnouncedApplication(peer.port(), kOtherLoopback), THalvoraClient::ApplicationName());

  // A token the server does not know: the handler logs in instead.
  RefPtr<IHVClient> stale = NewHalvoraClient(kOtherLoopback, peer.port(), 0, false, false, true);
  stale->SetOnAuthenticateNeeded(login.Handler());
  // A token the server does not know is refused, and the handler logs in in its place.
  stale->SetConnectionToken("0123456789abcdef0123456789abcdef");
  stale->Open();
  EXPECT_TRUE(stale->IsAuthenticated());
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(peer.LinesWith("token refused").size(), 1u);
}

TEST_F(HalvoraClientTest, AFailedLoginLeavesTheClientClosed) {
  // The failure paths are a handler that throws after logging in, a server that raises
  // ELoginFailure, and a server that drops the connection during login. In every case the client
  // ends closed with no token, and its message never holds the credential.
  registry_.SetCredential(kCredential);
  enum Outcome { kNoException, kHandlerException, kServerException };
  struct Case {
    const char* name;
    const char* host;
    bool login_drop;
    const char* login_exception;
    bool handler_throws;
    Outcome outcome;
    const char* in_message;
  } cases[] = {
      {"handler throws", kOtherLoopback, false, "", true, kHandlerException, "the handler gave up"},
      {"server exception, handler", kOtherLoopback, false, "ELoginFailure", false, kServerException,
       "Login failed for admin"},
      // The server quoted the user name, which carries the credential.
      {"server exception, local user", "127.0.0.1", false, "ELoginFailure", false, kServerException,
       "Login failed for <hidden>"},
      {"drop, handler", kOtherLoopback, true, "", false, kNoException, ""},
      {"drop, local user", "127.0.0.1", true, "", false, kNoException, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvpeer::PeerSettings settings = PeerWithCredential(c.host);
    settings.login_drop = c.login_drop;
    settings.login_exception = c.login_exception;
    Peer peer(settings);
    RefPtr<IHVClient> client = NewHalvoraClient(c.host, peer.port(), 0, false, false, true);
    // Every case first presents a token the server refuses, so the login falls through to the next
    // step.
    client->SetConnectionToken("not a token the server knows");
    PasswordLogin login;
    if (c.handler_throws) {
      // The handler logs in successfully and reports success, then throws anyway; the client must
      // still undo the login.
      client->SetOnAuthenticateNeeded([](IHVClient& sender, bool& authenticated) {
        std::string token;
        EXPECT_EQ(sender.Login("admin", "secret", token), 0);
        authenticated = true;
        throw EClientException("the handler gave up");
      });
    } else {
      client->SetOnAuthenticateNeeded(login.Handler());
    }
    Outcome outcome = kNoException;
    std::string message;
    // A dropped login raises nothing, so the outcome for that case stays kNoException.
    try {
      client->Open();
    } catch (const EServerException& e) {
      outcome = kServerException;
      message = e.what();
    } catch (const EClientException& e) {
      outcome = kHandlerException;
      message = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << message;
    EXPECT_FALSE(client->Connected());
    EXPECT_FALSE(client->IsAuthenticated());
    EXPECT_EQ(client->ConnectionToken(), "");
    EXPECT_EQ(message.find(kCredential), std::string::npos) << message;
    EXPECT_NE(message.find(c.in_message), std::string::npos) << message;
    // Nothing of the half-made login is used by the next request: it
    // finds the client closed (and the reconnection not due yet).
    THvStatusData status;
    // The next request finds the client closed, and no status request reaches the peer.
    EXPECT_FALSE(client->ServerStatus(status));
    EXPECT_TRUE(peer.LinesWith("server status").empty());
  }
}

// --- status, readiness, data version -----------------------------------------------------------

TEST_F(HalvoraClientTest, StatusOfEveryLength) {
  registry_.SetCredential(kCredential);
  // values is how many fields the peer's status reply carries. With 5, the atlas id stays -1 and
  // the locale empty; with 10 and 14 they are filled; only with 15 is Data present.
  struct Case {
    int32_t values;
    int32_t atlas_id;
    const char* locale;
    bool data;
  } cases[] = {
      {5, -1, "", false}, {10, 1, "en-US", false}, {14, 1, "en-US", false}, {15, 1, "en-US", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    hvpeer::PeerSettings settings = PeerWithCredential();
    settings.status.value_count = c.values;
    settings.status.remote_object_count = 6;
    Peer peer(settings);
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
    client->Open();
    THvStatusData status;
    ASSERT_TRUE(client->ServerStatus(status));
    // One connection, this client's, and the remote object count of 6 set on the peer.
    EXPECT_EQ(status.ConnectionCount, 1);
    EXPECT_EQ(status.RemoteObjectCount, 6);
    EXPECT_EQ(status.CurrentAtlasId, c.atlas_id);
    EXPECT_EQ(status.ServerLocale, c.locale);
    EXPECT_FALSE(status.AtlasIsLoading);
    EXPECT_EQ(static_cast<bool>(status.Data), c.data);
    EXPECT_TRUE(client->ServerReady());
  }
}

TEST_F(HalvoraClientTest, MibVersionIsAskedOnceIn15Seconds) {
  // The first MIBVersion call, made while not connected, counts as a try. Within the next 15 s the
  // client returns the stored 0 even after Open, and the peer sees no request.
  registry_.SetCredential(kCredential);
  hvpeer::PeerSettings settings = PeerWithCredential();
  settings.mib_version = 42;
  Peer peer(settings);
  RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
  client->SetAutoReconnect(false);
  EXPECT_EQ(client->MIBVersion(), 0);  // not connected: the start value
  client->Open();
  EXPECT_EQ(client->MIBVersion(), 0);  // still within 15 s of that try
  EXPECT_TRUE(peer.LinesWith("data version").empty());

  // A new client asks once and keeps 42; the second call sends nothing.
  RefPtr<IHVClient> fresh = NewHalvoraClient("", peer.port(), 0, false, false, true);
  fresh->Open();
  EXPECT_EQ(fresh->MIBVersion(), 42);
  EXPECT_EQ(fresh->MIBVersion(), 42);
  EXPECT_EQ(peer.LinesWith("data version of HVMIBDATA").size(), 1u);
}

TEST_F(HalvoraClientTest, ALoadingServerKeepsTheClientNotReady) {
  // While the peer reports that its atlas is loading, the client is logged in but not ready, and
  // OnConnected is not raised.
  registry_.SetCredential(kCredential);
  hvpeer::PeerSettings settings = PeerWithCredential();
  settings.status.atlas_is_loading = true;
  Peer peer(settings);
  InitGlobalTimers();
  DebugLines debug;
  {
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
    std::atomic<int> connected{0};
    client->RemoteClient()->SetOnConnected([&] { ++connected; });
    client->SetReconnectDelayEnabled(true);
    client->Open();
    EXPECT_TRUE(client->IsAuthenticated());
    EXPECT_FALSE(client->ServerReady());
    EXPECT_FALSE(client->IsHalvoraReady());
    // Pumping for 2.5 s gives the readiness check time to run and log "NOT HalvoraReady" at least
    // once.
    EXPECT_FALSE(PumpUntil([&] { return client->IsHalvoraReady(); }, 2500));
    EXPECT_EQ(connected, 0);
    EXPECT_GE(debug.With("------------------> NOT HalvoraReady").size(), 1u);

    // AskPeer switches the peer's loading flag off. Within 5 s the client becomes ready, logs
    // "HalvoraReady" once and raises OnConnected once.
    AskPeer(peer.port(), hvpeer::kSetAtlasLoading, {Variant(false)});
    EXPECT_TRUE(PumpUntil([&] { return client->IsHalvoraReady(); }, 5000));
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(debug.With("------------------> HalvoraReady").size(), 1u);
    EXPECT_TRUE(client->ServerReady());
  }
  {
    // Finalized while it waits: the wait goes with it.
    AskPeer(peer.port(), hvpeer::kSetAtlasLoading, {Variant(true)});
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
    client->SetReconnectDelayEnabled(true);
    client->Open();
    EXPECT_FALSE(client->IsHalvoraReady());
    // Finalize during the wait closes the connection, and the pending wait ends with it.
    client->Finalize();
    EXPECT_FALSE(client->Connected());
  }
  DoneGlobalTimers();
}

// --- profile and plug-ins ----------------------------------------------------------------------

TEST_F(HalvoraClientTest, TheProfileIsKeptUntilTheServerAnnouncesAChange) {
  registry_.SetCredential(kCredential);
  hvpeer::PeerSettings settings = PeerWithCredential();
  // The peer reports access profile 7, organization 3, a user name and an empty full name.
  settings.current_user = {7, 3, "jdoe", ""};
  Peer peer(settings);
  RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
  // Not logged in: no profile, and nothing is asked.
  EXPECT_EQ(client->UserName(), "");
  // Before any login these are the defaults: "<Unknown>", -1 and -2. Reading them does not
  // connect.
  EXPECT_EQ(client->UserFullName(), "<Unknown>");
  EXPECT_EQ(client->ProfileData()->GetCount(), 0);
  EXPECT_EQ(client->AccessProfileId(), -1);
  EXPECT_EQ(client->OrganizationId(), -2);
  EXPECT_FALSE(client->Connected());

  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->UserName(), "jdoe");
  EXPECT_EQ(client->UserFullName(), "jdoe");  // no full name: the user name
  EXPECT_EQ(client->AccessProfileId(), 7);
  EXPECT_EQ(client->OrganizationId(), 3);
  // Reading the profile at login costs one GetCurrentUserInfo request.
  EXPECT_EQ(peer.LinesWith("IHalvoraServer.GetCurrentUserInfo").size(), 1u);

  std::atomic<int> changed{0};
  // The concrete class is needed to reach the profile cache.
  RefPtr<THalvoraClient> concrete(dynamic_cast<THalvoraClient*>(client.get()));
  concrete->ProfileCache()->SetOnChanged([&] {
    // PumpUntil runs the main thread, which is where the change notice is delivered.
    EXPECT_TRUE(IsMainThread());
    ++changed;
  });
  RefPtr<IHVClient> other = NewHalvoraClient("", peer.port(), 0, false, false, true);
  other->Open();
  // A second client broadcasts the profile event. The first client's cache reads the profile
  // again, making a second request, and raises OnChanged once.
  ASSERT_EQ(other->RemoteClient()->Broadcast(TCurrentUserProfileDataCache::kProfileEventClass,
                                             NewPacket()),
            0);
  EXPECT_TRUE(PumpUntil([&] { return changed == 1; }, 5000));
  EXPECT_EQ(client->UserName(), "jdoe");
  EXPECT_EQ(peer.LinesWith("IHalvoraServer.GetCurrentUserInfo").size(), 2u);

  // Ids set from outside stay until a profile is read.
  client->SetProfileIds(11, 12);
  EXPECT_EQ(client->AccessProfileId(), 11);
  EXPECT_EQ(client->OrganizationId(), 12);
  // Clearing the profile data resets both ids to -1 and -2, dropping the ones set from outside.
  concrete->ProfileCache()->SetProfileData(nullptr);
  EXPECT_EQ(client->AccessProfileId(), -1);
  EXPECT_EQ(client->OrganizationId(), -2);
  // The handler captures locals of this test, so it is removed before they go out of scope.
  concrete->ProfileCache()->SetOnChanged(nullptr);
}

TEST_F(HalvoraClientTest, PluginClients) {
  registry_.SetCredential(kCredential);
  Peer peer(PeerWithCredential());
  RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());

  // The events-database client is made once and then returned again on later calls.
  RefPtr<TCustomRemoteClient> events_db = client->EventsDBClient();
  ASSERT_TRUE(events_db);
  EXPECT_EQ(client->EventsDBClient().get(), events_db.get());
  EXPECT_FALSE(events_db->Connected());  // made, not opened

  // The services plug-in opens with the main connection's token; its list
  // of interfaces lacks "ITaskScheduler", so every call asks again.
  RefPtr<THVServicesClient> services(
      dynamic_cast<THVServicesClient*>(client->HVServicesClient().get()));
  // The services plug-in connects as a sub-server with the main connection's token, which the peer
  // logs as one token accepted.
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->Connected());
  EXPECT_TRUE(services->Ready());
  EXPECT_EQ(peer.LinesWith("sub-server \"CLIENTPLUGIN:HVSERVICES\"").size(), 1u);
  EXPECT_EQ(peer.LinesWith("token accepted").size(), 1u);
  EXPECT_EQ(peer.LinesWith("managed interfaces").size(), 1u);
  EXPECT_TRUE(services->GetManagedInterfaces());
  EXPECT_TRUE(services->GetManagedInterfaces());
  // One request at open plus one per call below makes 3.
  EXPECT_EQ(peer.LinesWith("managed interfaces").size(), 3u);

  // Finalize closes the plug-in's connection along with the main one.
  client->Finalize();
  EXPECT_FALSE(services->Connected());
  EXPECT_FALSE(client->Connected());
}

// --- close -----------------------------------------------------------------------------------

TEST_F(HalvoraClientTest, CloseWaitsASecondOnTheApplicationTimer) {
  // Close hands the disconnect to the application timer, so the client is still connected right
  // after the call and drops about a second later. The 900 ms lower bound leaves room for timer
  // slack.
  registry_.SetCredential(kCredential);
  Peer peer(PeerWithCredential());
  InitGlobalTimers();
  {
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
    client->Open();
    ASSERT_TRUE(client->IsAuthenticated());
    const auto start = std::chrono::steady_clock::now();
    client->Close();
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(PumpUntil([&] { return !client->Connected(); }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(client->ConnectionToken(), "");
    EXPECT_FALSE(client->IsAuthenticated());
  }
  {
    // Released before the close has run: the timer's end drops the close,
    // and with it the last reference, which closes at once.
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
    client->Open();
    client->Close();
  }
  DoneGlobalTimers();
  // The peer logs two closes, one for each client.
  EXPECT_TRUE(PumpUntil([&] { return peer.LinesWith("closed:").size() == 2; }, 5000));
}

// --- secrets ---------------------------------------------------------------------------------

TEST_F(HalvoraClientTest, SecretsNeverReachTheOutput) {
  registry_.SetCredential(kCredential);
  DebugLines debug;
  std::string token;
  {
    // The local-user login times out: the diagnostic names the request but
    // hides its user name, which carries the credential.
    hvpeer::PeerSettings slow = PeerWithCredential();
    // The peer delays the login 1500 ms, longer than the 300 passed to NewHalvoraClient, so the
    // local-user login times out and the client stays closed.
    slow.login_delay_ms = 1500;
    Peer peer(slow);
    RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 300, false, false, true);
    client->Open();
    EXPECT_FALSE(client->Connected());
    const auto lines = debug.With(">>>>>>> Client connection closed (timeout) - request:1005");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("params: <hidden>"), std::string::npos) << lines[0];
  }
  {
    // A login wrapped for a proxy object is as secret as the login itself.
    Peer peer(PeerWithCredential());
    RefPtr<TCustomClient> raw = NewClient(peer.port());
    raw->Open();
    ASSERT_EQ(raw->OpenProxy("127.0.0.1", peer.port(), kHello, hvpeer::kProxyClass), 0);
    ASSERT_EQ(raw->DoRequest(hvpeer::kDrop, Params({Variant(200)}), nullptr), 0);
    // After the drop request, the proxied login fails with -1, and its diagnostic hides the params
    // just as a direct login does.
    EXPECT_EQ(raw->Login("admin", "proxied-password", token), -1);
    const auto lines = debug.With("request:1003");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("params: <hidden>"), std::string::npos) << lines[0];
  }
  Peer peer(PeerWithCredential());
  RefPtr<IHVClient> client = NewHalvoraClient("", peer.port(), 0, false, false, true);
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());
  // The first login's token. Close drops it, and the second Open logs in again.
  token = client->ConnectionToken();
  ASSERT_FALSE(token.empty());
  client->Close();
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());
  // The credential, the proxied password and the first token must appear in neither the debug
  // output nor the peer's log.
  for (const std::string& secret :
       {std::string(kCredential), std::string("proxied-password"), token}) {
    EXPECT_TRUE(debug.With(secret).empty()) << secret;
    EXPECT_TRUE(peer.LinesWith(secret).empty()) << secret;
  }
}

// Under Wine against the native hvpeer (tests/wine/server_client_native_peer.sh):
// the port comes from the registry, written there from outside, and the
// local-user login carries the credential the outside peer was given.
TEST(HalvoraClientOutsidePeer, RegistryPortAndLocalUserLogin) {
  // Runs only when an outside peer's port and credential are given through the environment;
  // otherwise the test is skipped.
  const std::optional<std::string> port = GetEnv("VT_HVPEER_PORT");
  const std::optional<std::string> credential = GetEnv("VT_HVPEER_CREDENTIAL");
  if (!port || port->empty() || !credential || credential->empty())
    GTEST_SKIP() << "no outside peer (VT_HVPEER_PORT, VT_HVPEER_CREDENTIAL)";
  // The registry port must already match the outside peer's port before anything is written here.
  ASSERT_EQ(RegistryServerPort(), std::stoi(*port));
  {
    // Only the credential is written here; the port stays as it was set.
    std::unique_ptr<RegistryKey> key =
        RegistryKey::Create(RegistryHive::kLocalMachine, kServerKey, RegistryView::k64);
    ASSERT_TRUE(key);
    const std::u16string wide = Utf8ToUtf16(*credential);
    std::vector<uint8_t> bytes;
    // Stores the credential as UTF-16 bytes, low byte first, protected with ProtectMachineData
    // before it is written.
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    key->WriteBinary(kLocalAccessValue, ProtectMachineData(bytes));
  }
  RefPtr<IHVClient> client = NewHalvoraClient("", "", 0, false, false, true);
  EXPECT_EQ(client->RemotePort(), *port);
  client->Open();
  EXPECT_TRUE(client->IsAuthenticated());
  THvStatusData status;
  EXPECT_TRUE(client->ServerStatus(status));
  EXPECT_TRUE(client->ServerReady());
  // The outside peer reports data version 1.
  EXPECT_EQ(client->MIBVersion(), 1);
  client->Finalize();
  std::unique_ptr<RegistryKey> key =
      RegistryKey::Open(RegistryHive::kLocalMachine, kServerKey, true, RegistryView::k64);
  // Removes the credential again, so it does not stay in the registry after the test.
  if (key) key->DeleteValue(kLocalAccessValue);
}

// --- rules changed while logged in ---------------------------------------------------------

TEST_F(HalvoraClientTest, DisallowingTheLocalUserLogsInAnewUnderTheNewRule) {
  // Switching the local user off opens a new connection, which logs in with the held token; the
  // local-user login count stays at 1.
  Peer peer(PeerWithCredential());
  PasswordLogin login;
  RefPtr<IHVClient> client = OpenLocalClient(peer, login);
  ASSERT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(login.calls, 0);
  const size_t connections = peer.LinesWith("connected from").size();
  // The same rule again changes nothing.
  client->SetAllowLocalUser(true);
  EXPECT_EQ(peer.LinesWith("connected from").size(), connections);
  // Without the local user the held token still logs in; the handler is
  // asked only when that token is refused.
  client->SetAllowLocalUser(false);
  EXPECT_GT(peer.LinesWith("connected from").size(), connections);
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(peer.LinesWith("login local user accepted").size(), 1u);
}

TEST_F(HalvoraClientTest, ReconnectMovesOnlyToAnotherAddress) {
  registry_.SetCredential(kCredential);
  Peer first(PeerWithCredential());
  Peer second(PeerWithCredential());
  // Reconnect to the address the client already has keeps the connection; to another port it moves
  // there and logs in as the local user.
  RefPtr<IHVClient> client = NewHalvoraClient("127.0.0.1", first.port(), 0, false, false, true);
  client->Open();
  ASSERT_TRUE(client->IsAuthenticated());
  const size_t connections = first.LinesWith("connected from").size();
  // The same address: the connection stays.
  client->Reconnect("127.0.0.1", first.port());
  EXPECT_EQ(first.LinesWith("connected from").size(), connections);
  client->Reconnect("127.0.0.1", second.port());
  EXPECT_TRUE(client->IsAuthenticated());
  EXPECT_EQ(client->RemotePort(), second.port());
  EXPECT_FALSE(second.LinesWith("login local user accepted").empty());
}

TEST(HalvoraApplicationName, TheConsoleIsNamedTheRestGoAsTheyAre) {
  const struct {
    const char* file;
    const char* name;
  } cases[] = {
      {"HVConsole.exe", "HV Console"},
      {"hvconsole.EXE", "HV Console"},
      {"HVConsole", "HVConsole"},
      {"HVConsole.exe.bak", "HVConsole.exe.bak"},
      {"MyHVConsole.exe", "MyHVConsole.exe"},
      {"", ""},
  };
  // Only the console's file name, compared without letter case, maps to "HV Console". Any other
  // name, including an empty one, is returned as it is.
  for (const auto& c : cases)
    EXPECT_EQ(THalvoraClient::ApplicationNameOf(c.file), c.name) << c.file;
  // This program is not the console.
  EXPECT_NE(THalvoraClient::ApplicationName(), "HV Console");
}

}  // namespace
}  // namespace vt::testing
