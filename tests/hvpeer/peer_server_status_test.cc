/*
 * Tests the parts of the substitute server driven by PeerSettings and by test-only requests. These
 * are how many status values are sent, the atlas-loading flag and its toggle, the recorded
 * application name and data store version, local-user and ordinary logins, and logins that raise
 * an exception or drop the connection. Each PeerState is built from its own settings, and most
 * requests go through Ask as connection 7.
 */
#include "tools/hvpeer/peer_server_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {
namespace {

std::string Json(const PacketPtr& p) {
  return p ? TJSONConverter::ToJSON(p, false, false) : "none";
}

// Copies the outcome out only when the caller asks for it.
std::string Ask(PeerState& state, const std::string& json, RequestOutcome* outcome = nullptr) {
  RequestOutcome o;
  PacketPtr reply = Answer(state, 7, PacketFromJSON(json), o);
  if (outcome) *outcome = o;
  return Json(reply);
}

PeerSettings WithCredential() {
  PeerSettings s;
  s.users["admin"] = "pw";
  s.local_credential = "lacu-secret-1";
  return s;
}

// Builds the local-user name as a serialized packet with user and application properties. It then
// backslash-escapes quotes and backslashes so the name can sit inside a JSON text in the request.
std::string LocalUser(const std::string& credential) {
  PacketPtr p = NewPacket();
  p->AddProperty("user", Variant(credential));
  p->AddProperty("application", Variant("tests"));
  std::string text = p->AsString();
  // As a JSON text value inside the request.
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// value_count sets how many values follow the id and completion code. 5 stops before "Default", 10
// includes it, 14 adds four more, and 15 adds an object naming the server.
TEST(PeerServerStatusTest, StatusHasTheConfiguredNumberOfValues) {
  struct Case {
    int32_t count;
    std::string reply;
  };
  const Case cases[] = {
      {5, "[1,0,0,0,0,0,0]"},
      {10, "[1,0,0,0,0,0,0,1,\"Default\",true,false,\"en-US\"]"},
      {14, "[1,0,0,0,0,0,0,1,\"Default\",true,false,\"en-US\",0,true,0,0]"},
      {15, "[1,0,0,0,0,0,0,1,\"Default\",true,false,\"en-US\",0,true,0,0,{\"server\":\"hvpeer\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    PeerSettings s;
    s.status.value_count = c.count;
    PeerState state(s);
    EXPECT_EQ(Ask(state, "[1,12294,1]"), c.reply);
  }
}

TEST(PeerServerStatusTest, AtlasLoadingForAWhileOrUntilToggled) {
  PeerSettings s;
  // The loading flag stays on for the first 1000 ms of the state's life, which the 1100 ms sleep
  // passes.
  s.status.loading_ms = 1000;
  PeerState state(s);
  const std::string loading = "[1,0,0,0,0,0,0,1,\"Default\",true,true,\"en-US\"]";
  const std::string loaded = "[1,0,0,0,0,0,0,1,\"Default\",true,false,\"en-US\"]";
  EXPECT_EQ(Ask(state, "[1,12294,1]"), loading);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Ask(state, "[1,12294,1]"), loaded);
  // A test request turns the flag on with true and off with false, whatever the time.
  EXPECT_EQ(Ask(state, "[2,65020,1,true]"), "[2,0]");
  EXPECT_EQ(Ask(state, "[1,12294,1]"), loading);
  EXPECT_EQ(Ask(state, "[2,65020,1,false]"), "[2,0]");
  EXPECT_EQ(Ask(state, "[1,12294,1]"), loaded);

  // The setting's flag holds until a test request says otherwise.
  PeerSettings always;
  // A flag set in the settings holds past any time until a test request clears it.
  always.status.atlas_is_loading = true;
  PeerState state2(always);
  EXPECT_EQ(Ask(state2, "[1,12294,1]"), loading);
  Ask(state2, "[2,65020,1,false]");
  EXPECT_EQ(Ask(state2, "[1,12294,1]"), loaded);
}

TEST(PeerServerStatusTest, ApplicationNameIsRecordedAndDataVersionAnswered) {
  PeerSettings s;
  s.mib_version = 42;
  PeerState state(s);
  EXPECT_EQ(Ask(state, "[1,65021,1]"), "[1,0,\"\"]");
  // Sent with -1, so there is no reply, but the name is still recorded for the next read.
  EXPECT_EQ(Ask(state, "[2,12297,-1,\"Setup.exe\"]"), "none");
  EXPECT_EQ(Ask(state, "[3,65021,1]"), "[3,0,\"Setup.exe\"]");
  // Only the name HVMIBDATA is known and answers with mib_version; any other name is refused by
  // name.
  EXPECT_EQ(Ask(state, "[4,12298,1,\"HVMIBDATA\"]"), "[4,0,42]");
  EXPECT_EQ(Ask(state, "[5,12298,1,\"OTHER\"]"),
            "[5,-32768,\"EDataStoreNotFound\",\"No data store OTHER\"]");
}

TEST(PeerServerStatusTest, LocalUserLogin) {
  PeerState state(WithCredential());
  struct Case {
    std::string user, password;
    int32_t result;
  };
  // The local login succeeds only with the configured credential and an empty password. Unreadable
  // JSON, an empty or other credential, and any password are refused with 2.
  const Case cases[] = {
      {LocalUser("lacu-secret-1"), "", 0},
      {LocalUser("lacu-secret-1"), "x", 2},  // the local login has no password
      {LocalUser("other-cred-9"), "", 2},
      {LocalUser(""), "", 2},
      {"{not json", "", 2},
      {"admin", "pw", 0},  // the ordinary login still works
      {"admin", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    RequestOutcome outcome;
    RequestOutcome* o = &outcome;
    PacketPtr reply = Answer(
        state, 7, PacketFromJSON("[1,4101,1,\"" + c.user + "\",\"" + c.password + "\"]"), *o);
    ASSERT_TRUE(reply);
    // The reply holds id, completion code, token and result; after Reset the reads follow that
    // order.
    reply->Reset();
    reply->GetAsInt();
    EXPECT_EQ(reply->GetAsInt(), 0);
    const std::string token = reply->GetAsStr();
    EXPECT_EQ(reply->GetAsInt(), c.result);
    // A token comes back exactly when the result is 0.
    EXPECT_EQ(token.empty(), c.result != 0);
    // Neither the right credential nor a wrong one reaches the log.
    EXPECT_EQ(outcome.note.find("lacu-secret-1"), std::string::npos) << outcome.note;
    // The third check also rules out the serialized packet itself, whose "user" property carries
    // the credential.
    EXPECT_EQ(outcome.note.find("other-cred-9"), std::string::npos) << outcome.note;
    EXPECT_EQ(outcome.note.find("\"user\""), std::string::npos) << outcome.note;
  }
  // A server without a credential refuses every local-user login.
  PeerSettings none;
  PeerState state2(none);
  // Without local_credential, even an empty credential does not match.
  EXPECT_EQ(Ask(state2, "[1,4101,1,\"" + LocalUser("") + "\",\"\"]"), "[1,0,\"\",2]");
}

TEST(PeerServerStatusTest, LoginFailuresOnRequest) {
  PeerSettings raising = WithCredential();
  // The right user and password then get the named exception instead of a token.
  raising.login_exception = "ELoginFailure";
  PeerState state(raising);
  EXPECT_EQ(Ask(state, "[1,4101,1,\"admin\",\"pw\"]"),
            "[1,-32768,\"ELoginFailure\",\"Login failed for admin\"]");

  PeerSettings dropping = WithCredential();
  // With login_drop the login gets no reply, and the context is told to drop the connection after
  // answering. Checking that needs the ConnectionContext overload of Answer.
  dropping.login_drop = true;
  PeerState state2(dropping);
  ConnectionContext context;
  RequestOutcome outcome;
  EXPECT_EQ(Json(Answer(state2, context, PacketFromJSON("[1,4101,1,\"admin\",\"pw\"]"), outcome)),
            "none");
  EXPECT_EQ(context.after, AfterAnswer::kDrop);
}

}  // namespace
}  // namespace vt::hvpeer
