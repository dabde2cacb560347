/*
 * Tests how Answer dispatches interface calls by interface GUID and method name, and how event
 * subscriptions gate what reaches the connection's push callback. Replies come from the fixture's
 * PeerSettings, so the expected texts repeat its version, web-access ports, current user and
 * install path. The events test shares one ConnectionContext across its steps. The subscriptions
 * it adds and removes decide whether later requests, and broadcasts filtered through
 * SubscribedOnly, end up in the pushed list.
 */
#include "tools/hvpeer/peer_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_events.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {
namespace {

std::string Json(const PacketPtr& p) {
  return p ? TJSONConverter::ToJSON(p, false, false) : "none";
}

class PeerInterfacesTest : public ::testing::Test {
 protected:
  static PeerSettings Settings() {
    PeerSettings s;
    s.version = "15.1.2.3";
    s.web_access = {-1, 8443, 8080};
    s.current_user = {3, 7, "jo", "Jo Doe"};
    s.install_path = "D:\\Halvora";
    s.local_server_port = 12010;
    return s;
  }
  PacketPtr Ask(const std::string& json) {
    RequestOutcome o;
    return Answer(state_, context_, PacketFromJSON(json), o);
  }
  PeerState state_{Settings()};
  ConnectionContext context_;
};

TEST_F(PeerInterfacesTest, DispatchByGuidAndMethod) {
  // Both prefixes end with a comma so a call packet can follow. The server GUID is in lower case
  // and still resolves, as the IHalvoraServer name in the RestartHVServer error shows.
  const std::string kOptions = "12289,\"{936781F5-D672-4113-8D7E-1A4CFF434122}\",";
  const std::string kServer = "12289,\"{3a4fa2e1-2e9a-4b2c-bb2d-571e087c3ae2}\",";
  struct Case {
    std::string request;
    std::string response;
  } cases[] = {
      {"[1,4114,1," + kOptions + "{\"GetOption\":\"WebAccess\"}]",
       "[1,0,{\"UseSSL\":-1,\"HttpsPort\":8443,\"HttpPort\":8080}]"},
      {"[2,4114,1," + kOptions + "{\"GetProviders\":[]}]", "[2,0,{\"WebAccess\":\"hvpeer\"}]"},
      {"[3,4114,-1," + kOptions + "{\"SetOption\":[\"WebAccess\",{\"UseSSL\":0}]}]", "none"},
      {"[4,4114,1," + kServer + "{\"GetCurrentUserInfo\":[]}]",
       "[4,0,{\"AccessProfile\":3,\"orgId\":7,\"Name\":\"jo\",\"FullName\":\"Jo Doe\"}]"},
      {"[5,4114,1," + kServer + "{\"GetHalvoraInstallPath\":[]}]", "[5,0,\"D:\\\\Halvora\"]"},
      {"[6,4114,1," + kServer + "{\"GetIsMonitoringEnabled\":[]}]", "[6,0,true]"},
      {"[7,4114,1," + kServer + "{\"GetLocalServerPort\":[]}]", "[7,0,12010]"},
      {"[8,4114,1," + kServer + "{\"GetServerSystemVersion\":[]}]",
       "[8,0,{\"Version\":\"15.1.2.3\",\"OS\":\"hvpeer\"}]"},
      {"[9,4114,1," + kServer + "{\"GetWebConfig\":[]}]",
       "[9,0,{\"UseSSL\":-1,\"HttpsPort\":8443,\"HttpPort\":8080}]"},
      {"[10,4114,1," + kServer + "{\"RestartHVServer\":[]}]",
       "[10,-32768,\"EMethodNotSupported\",\"IHalvoraServer.RestartHVServer is not "
       "supported\"]"},
      {"[11,4114,1,12289,\"NamedOnly\",{\"Answer\":[]}]",
       "[11,-32768,\"EInterfaceNotSupported\",\"Interface NamedOnly is not supported\"]"},
      {"[12,4114,1,12289,\"NamedOnly\"]",
       "[12,-32768,\"EInvalidRequest\",\"Malformed interface call\"]"},
  };
  // The SetOption case has -1 as its third value and so yields no reply. The last two cases
  // separate an unknown interface name, refused by name, from a call without its method packet,
  // refused as malformed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Json(Ask(c.request)), c.response);
  }
}

TEST_F(PeerInterfacesTest, EventsPushedOnlyForSubscribedClasses) {
  std::vector<std::string> pushed;
  // Every message Answer pushes is recorded as JSON, in the order pushed.
  context_.push = [&](const PacketPtr& p) { pushed.push_back(Json(p)); };
  PacketPtr created = Ask("[1,4098,1,1073741824]");
  ASSERT_EQ(Json(created), "[1,0,1]");
  // The reply's last value counts the messages pushed: 0 here, since the connection has not
  // subscribed to class 5 yet.
  EXPECT_EQ(Json(Ask("[2,65008,1,2,5]")), "[2,0,0]");
  EXPECT_TRUE(pushed.empty());
  EXPECT_EQ(Json(Ask("[3,4099,-1,1,8194,5]")), "none");
  // After the request above, which wants no reply, the same request pushes two class-5 messages
  // and its count is 2.
  EXPECT_EQ(Json(Ask("[4,65008,1,2,5]")), "[4,0,2]");
  EXPECT_EQ(pushed, (std::vector<std::string>{"[0,0,5,1,[0]]", "[0,0,5,1,[1]]"}));
  // Broadcasts pass the same filter.
  auto filtered = SubscribedOnly(context_.subscriptions, context_.push);
  // Class 9 is dropped by the filter and class 5 passes, so only the "y" message is added, taking
  // the count from 2 to 3.
  filtered(PacketFromJSON("[0,0,9,1,[\"x\"]]"));
  filtered(PacketFromJSON("[0,0,5,1,[\"y\"]]"));
  EXPECT_EQ(pushed.back(), "[0,0,5,1,[\"y\"]]");
  EXPECT_EQ(pushed.size(), 3u);
  EXPECT_EQ(Json(Ask("[5,4099,-1,1,8195,5]")), "none");
  // Once the request above has run, class 5 no longer passes and the count is 0 again.
  EXPECT_EQ(Json(Ask("[6,65008,1,2,5]")), "[6,0,0]");
  EXPECT_EQ(Json(Ask("[7,4099,1,1,8196,5]")),
            "[7,-32768,\"ERequestNotSupported\",\"Event manager request 8196 is not "
            "supported\"]");
  // A message pushed as given.
  EXPECT_EQ(Json(Ask("[8,65009,1,5,1,[1],9,0]")), "[8,0]");
  // The message reaches push unchanged, trailing values included.
  EXPECT_EQ(pushed.back(), "[0,0,5,1,[1],9,0]");
}

}  // namespace
}  // namespace vt::hvpeer
