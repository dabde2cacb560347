/*
 * Tests Answer on plain requests, checking each reply as JSON. A -1 in the third place means no
 * reply, and refusals carry a -32768 code, an exception name and a message. The token tests show
 * how PeerState ties login tokens to the connections that present them, and how token_grace_ms
 * keeps a released token alive. They also check that the outcome filled by Answer describes
 * requests without their secrets.
 */
#include "tools/hvpeer/peer_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "packets/packet_json.h"

namespace vt::hvpeer {
namespace {

std::string Json(const PacketPtr& p) {
  return p ? TJSONConverter::ToJSON(p, false, false) : "none";
}

class PeerRequestsTest : public ::testing::Test {
 protected:
  static PeerSettings Settings() {
    PeerSettings s;
    // Logins check these users. A refused login and a bad token both answer with
    // wrong_password_result, 7 here.
    s.users["admin"] = "pw";
    s.version = "15.1.2.3";
    s.wrong_password_result = 7;
    s.web_access = {-1, 8443, 8080};
    return s;
  }
  PacketPtr Ask(const std::string& json, RequestOutcome* outcome = nullptr) {
    RequestOutcome o;
    // Every request comes in as connection 42, which the first case's reply echoes.
    PacketPtr reply = Answer(state_, 42, PacketFromJSON(json), o);
    if (outcome) *outcome = o;
    return reply;
  }
  PeerState state_{Settings()};
};

TEST_F(PeerRequestsTest, Replies) {
  const std::string kGuid = "{936781F5-D672-4113-8D7E-1A4CFF434122}";
  struct Case {
    std::string request;
    std::string response;
  };
  // A request too short to read gets an error reply with id 0, not 15. An unknown code sent with
  // -1 is refused silently.
  const Case cases[] = {
      {"[2,4113,1]", "[2,0,42]"},
      {"[3,4117,1]", "[3,0,{\"Version\":\"15.1.2.3\",\"ServerName\":\"hvpeer\"}]"},
      {"[4,4101,1,\"admin\",\"wrong\"]", "[4,0,\"\",7]"},
      {"[5,4101,1,\"nobody\",\"pw\"]", "[5,0,\"\",7]"},
      {"[6,4101,1]", "[6,0,\"\",7]"},
      {"[7,4103,1,\"not a token\"]", "[7,0,7]"},
      {"[8,65000,1,\"abc\",5,[1,2]]", "[8,0,\"abc\",5,[1,2]]"},
      {"[9,65000,1]", "[9,0]"},
      {"[10,4114,1,12289,\"" + kGuid + "\",{\"GetOption\":\"WebAccess\"}]",
       "[10,0,{\"UseSSL\":-1,\"HttpsPort\":8443,\"HttpPort\":8080}]"},
      {"[11,4114,1,12289,\"{00000000-0000-0000-0000-000000000000}\",{\"GetOption\":\"x\"}]",
       "[11,-32768,\"EInterfaceNotSupported\",\"Interface "
       "{00000000-0000-0000-0000-000000000000} is not supported\"]"},
      {"[12,4114,1,12289,\"" + kGuid + "\",{\"GetOption\":\"Other\"}]",
       "[12,-32768,\"EOptionNotFound\",\"Option \\\"Other\\\" is not known\"]"},
      {"[13,4114,1]", "[13,-32768,\"EInvalidRequest\",\"Malformed interface call\"]"},
      {"[14,999,1]", "[14,-32768,\"ERequestNotSupported\",\"Request 999 is not supported\"]"},
      {"[15,4113]", "[0,-32768,\"EInvalidRequest\",\"Malformed request\"]"},
      {"[16,12294,1]", "[16,0,0,0,0,0,0,1,\"Default\",true,false,\"en-US\"]"},
      // No reply expected: the keep-alive probe, the application name, and
      // even a refused request.
      {"[17,4113,-1]", "none"},
      {"[18,12297,1,\"Setup\"]", "none"},
      {"[19,999,-1]", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Json(Ask(c.request)), c.response);
  }
}

// Skips the reply's id, then returns the token only when the completion code is 0; a missing reply
// or a failed login gives an empty text.
std::string TokenOf(const PacketPtr& login_reply) {
  if (!login_reply) return {};
  // Reset moves reading back to the first value before the fields are taken in order.
  login_reply->Reset();
  login_reply->GetAsInt();
  if (login_reply->GetAsInt() != 0) return {};
  return login_reply->GetAsStr();
}

TEST_F(PeerRequestsTest, LoginTokenIsAcceptedAfterwards) {
  const std::string token = TokenOf(Ask("[1,4101,1,\"admin\",\"pw\"]"));
  // Tokens are 32 characters long.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(Json(Ask("[2,4103,1,\"" + token + "\"]")), "[2,0,0]");
  // Every login gets its own token.
  EXPECT_NE(TokenOf(Ask("[3,4101,1,\"admin\",\"pw\"]")), token);
}

TEST(PeerTokensTest, ATokenLivesWithTheConnectionsThatHoldIt) {
  PeerSettings s;
  s.users["admin"] = "pw";
  // With no grace period, a token ends as soon as no connection holds it.
  s.token_grace_ms = 0;
  PeerState state(s);
  auto login = [&](int32_t connection) {
    RequestOutcome o;
    return TokenOf(Answer(state, connection, PacketFromJSON("[1,4101,1,\"admin\",\"pw\"]"), o));
  };
  const std::string first = login(1);
  // A new login on the same connection ends the token it had: logins on
  // one connection do not pile up.
  for (int i = 0; i < 100; ++i) login(1);
  // The 100 extra logins each replaced the previous token, leaving only the last one alive.
  EXPECT_EQ(state.TokenCount(), 1u);
  EXPECT_FALSE(state.AcceptToken(first, 2));

  const std::string token = login(1);
  EXPECT_TRUE(state.AcceptToken(token, 2));  // connection 2 holds it too
  // Releasing one holder leaves the token valid while another connection still holds it.
  state.ReleaseTokensOf(1);
  EXPECT_TRUE(state.AcceptToken(token, 3));
  state.ReleaseTokensOf(2);
  state.ReleaseTokensOf(3);
  // The token ended once its last holder released it.
  EXPECT_FALSE(state.AcceptToken(token, 4));
  EXPECT_EQ(state.TokenCount(), 0u);
}

TEST(PeerTokensTest, AClosedConnectionsTokenWaitsOutTheGracePeriod) {
  PeerSettings s;
  s.users["admin"] = "pw";
  s.token_grace_ms = 60000;
  PeerState state(s);
  RequestOutcome o;
  const std::string token =
      TokenOf(Answer(state, 1, PacketFromJSON("[1,4101,1,\"admin\",\"pw\"]"), o));
  // With a 60-second grace the released token is kept, so the reconnect below can still present
  // it.
  state.ReleaseTokensOf(1);
  // A reconnect presents it, and the new connection holds it from then on.
  EXPECT_TRUE(state.AcceptToken(token, 2));
  EXPECT_EQ(state.TokenCount(), 1u);
}

TEST_F(PeerRequestsTest, OutcomeNeverCarriesThePassword) {
  RequestOutcome outcome;
  Ask("[1,4101,1,\"admin\",\"secret-pw-123\"]", &outcome);
  EXPECT_EQ(outcome.code, kLogin);
  EXPECT_EQ(outcome.id, 1u);
  EXPECT_EQ(outcome.note.find("secret-pw-123"), std::string::npos);
  // The note keeps the user name while leaving the password out.
  EXPECT_NE(outcome.note.find("admin"), std::string::npos);

  // Interface calls show the kinds and sizes of their arguments, known
  // method or not.
  struct Case {
    std::string call, note;
  };
  // Text arguments show only their length: 13 and 14 characters for the two passwords, 9 for
  // "WebAccess". A list prints in brackets, a single value without them.
  const Case cases[] = {
      {"\"{3A4FA2E1-2E9A-4B2C-BB2D-571E087C3AE2}\",{\"ChangeCurrentUserPassword\":"
       "[\"Old-Passw0rd!\",\"N3w-Passw0rd!x\"]}",
       "IHalvoraServer.ChangeCurrentUserPassword([text(13), text(14)])"},
      {"\"{936781F5-D672-4113-8D7E-1A4CFF434122}\",{\"GetOption\":\"WebAccess\"}",
       "IGlobalOptions.GetOption(text(9))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Ask("[2,4114,1,12289," + c.call + "]", &outcome);
    EXPECT_EQ(outcome.note, c.note);
  }
}

TEST_F(PeerRequestsTest, StatusCountsOpenConnections) {
  state_.ConnectionOpened();
  state_.ConnectionOpened();
  // The third value counts the two connections opened above.
  EXPECT_EQ(Json(Ask("[1,12294,1]")).substr(0, 9), "[1,0,2,0,");
}

}  // namespace
}  // namespace vt::hvpeer
