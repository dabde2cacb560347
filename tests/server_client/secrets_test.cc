// Secrets the client sends never come out again: not when a server quotes
// them back in its login exception, not when an interface call carrying a
// new password times out. Checked in everything the process shows (debug
// output, message log, counter names) and in what the caller catches.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server_client/halvora_client.h"
#include "server_client/halvora_interfaces.h"
#include "tests/client/test_server.h"
#include "tests/server_client/secret_outputs.h"
#include "tests/server_client/server_client_fixture.h"

namespace vt::testing {
namespace {

constexpr char kHost[] = "127.0.0.2";  // loopback, but not a local-user host
constexpr char kPassword[] = "Pw~7\"secret";
constexpr char kNewPassword[] = "N3w-Passw0rd!";
constexpr char kHeldToken[] = "held-token-0123456789";
constexpr char kDigest[] = "digest-of-Pw-4242";

TEST(ClientSecretsTest, AServerQuotingTheLoginGetsNoSecretIntoAnyOutput) {
  ServerRegistry registry;
  enum Login { kPasswordLogin, kDigestLogin, kHeldTokenOnly };
  const struct {
    const char* name;
    Login login;
    const char* secret;
  } cases[] = {
      {"password login through the handler", kPasswordLogin, kPassword},
      {"digest login through the handler", kDigestLogin, kDigest},
      {"held token", kHeldTokenOnly, kHeldToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quoting quoting(/*logins_raise=*/true);
    TestServer server(quoting.Script(), {.listen = kHost});
    SecretOutputs outputs;
    RefPtr<IHVClient> client = NewHalvoraClient(kHost, server.port(), 0, false, false, true);
    if (c.login == kHeldTokenOnly) client->SetConnectionToken(kHeldToken);
    client->SetOnAuthenticateNeeded([&c](IHVClient& sender, bool& authenticated) {
      std::string token;
      authenticated = (c.login == kDigestLogin ? sender.LoginEx("admin", kDigest, "key-77", token)
                                               : sender.Login("admin", kPassword, token)) == 0;
    });
    std::string caught;
    try {
      client->Open();
    } catch (const EServerException& e) {
      caught = e.what();
      outputs.Add("caught: " + caught);
      outputs.Add("caught class: " + e.ServerClassName());
    }
    EXPECT_GE(quoting.logins(), 1);
    // The server's message arrives, with the secret taken out and the user
    // name left in.
    EXPECT_NE(caught.find("Login failed for"), std::string::npos) << caught;
    EXPECT_NE(caught.find("<hidden>"), std::string::npos) << caught;
    if (c.login != kHeldTokenOnly) {
      EXPECT_NE(caught.find("admin"), std::string::npos) << caught;
    }
    EXPECT_EQ(JoinLines(outputs.With(c.secret)), "");
    EXPECT_EQ(JoinLines(outputs.With("secret")), "");
    client->Finalize();
  }
}

TEST(ClientSecretsTest, AnInterfaceCallThatTimesOutShowsItsArgumentsByKindOnly) {
  ServerRegistry registry;
  // An ordinary argument of 8 MB: described, not printed.
  const std::string node(8 << 20, 'n');
  const struct {
    const char* name;
    std::function<void(IHalvoraServer&)> call;
    std::string shown;
    const char* never;
    // The request's time-out bounds its send too: a slow machine may close
    // the connection while 8 MB are still going out, before the server
    // could stall on the call. The diagnostic is the same either way.
    bool send_may_time_out;
  } cases[] = {
      {"new password", [](IHalvoraServer& s) { s.ChangeCurrentUserPassword(kNewPassword); },
       "request:1012 params: interface {3A4FA2E1-2E9A-4B2C-BB2D-571E087C3AE2} "
       "ChangeCurrentUserPassword(UString)",
       kNewPassword, false},
      {"large argument", [&node](IHalvoraServer& s) { s.GetHalvoraDataPath(node); },
       "GetHalvoraDataPath(UString (8388608 bytes))", "nnnnnnnn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quoting quoting(/*logins_raise=*/false, {"ChangeCurrentUserPassword", "GetHalvoraDataPath"});
    TestServer server(quoting.Script(), {.listen = kHost});
    SecretOutputs outputs;
    RefPtr<IHVClient> client = NewHalvoraClient(kHost, server.port(), 300, false, false, true);
    client->SetOnAuthenticateNeeded([](IHVClient& sender, bool& authenticated) {
      std::string token;
      authenticated = sender.Login("admin", kPassword, token) == 0;
    });
    client->Open();
    ASSERT_TRUE(client->IsAuthenticated());
    try {
      c.call(*client->RemoteClient()->Get<IHalvoraServer>());
    } catch (const std::exception& e) {
      outputs.Add(std::string("caught: ") + e.what());
    }
    if (!c.send_may_time_out || quoting.stalled() == 1) {
      EXPECT_EQ(quoting.stalled(), 1);
    }
    const std::vector<std::string> closed =
        outputs.With(quoting.stalled() == 1 ? "Client connection closed (timeout)"
                                            : "Client connection closed (");
    ASSERT_EQ(closed.size(), 1u) << JoinLines(outputs.All());
    EXPECT_NE(closed[0].find(c.shown), std::string::npos) << closed[0];
    EXPECT_LT(closed[0].size(), 400u);
    for (const char* secret : {c.never, kPassword})
      EXPECT_EQ(JoinLines(outputs.With(secret)), "") << secret;
    client->Finalize();
  }
}

}  // namespace
}  // namespace vt::testing
