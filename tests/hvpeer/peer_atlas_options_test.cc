/*
 * Checks the per-atlas option groups reached through an interface call: GetAll, GetValues and
 * SetValues act on the settings' current atlas and take exactly their own arguments, and malformed
 * atlas_options settings are refused with a message naming the fault. The fixture loads atlas 2
 * with one group G and makes it current. Every call goes through Answer with one shared PeerState,
 * so each case sees the groups the earlier ones stored.
 */
#include "tools/hvpeer/peer_atlas_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_requests.h"
#include "tools/hvpeer/peer_settings.h"

namespace vt::hvpeer {
namespace {

// A missing reply prints as "none", so a call that expects no answer compares like any other.
std::string Json(const PacketPtr& p) {
  return p ? TJSONConverter::ToJSON(p, false, false) : "none";
}

class PeerAtlasOptionsTest : public ::testing::Test {
 protected:
  static PeerSettings Settings() {
    PeerSettings s;
    s.status.current_atlas_id = 2;
    // ParseSettingsJson returns an empty text when the JSON is accepted and the fault's
    // description otherwise; the "-5" key shows a negative atlas id is accepted.
    EXPECT_EQ(ParseSettingsJson(
                  R"({"atlas_options": {"2": [{"Name": "G", "Values": {"a": 1}}], "-5": []}})", s),
              "");
    return s;
  }
  // The call as a client packs it: one value per argument.
  std::string Ask(const char* method, const std::vector<TValue>& args) {
    // Each call gets a fresh request header, and the call packet becomes its last value.
    PacketPtr request =
        PacketFromJSON("[1,4114,1,12289,\"{F44F4D6B-DE2B-4442-969F-C1A38B474DDD}\"]");
    PacketPtr call = NewPacketOfValues(method, args);
    request->Put(PacketAsValue(call.get()));
    RequestOutcome o;
    return Json(Answer(state_, context_, request, o));
  }
  // Built once per test, so the groups stored by one case stay visible to the next.
  PeerState state_{Settings()};
  ConnectionContext context_;
};

TEST_F(PeerAtlasOptionsTest, AnswersOnTheCurrentAtlasWithExactlyTheMethodsArguments) {
  const auto text = [](const char* t) { return TValue::FromString(t); };
  const auto id = [](int32_t i) { return TValue::FromInt(i); };
  const auto packet = [](const char* json) { return TValue::FromPacket(PacketFromJSON(json)); };
  struct Case {
    const char* method;
    std::vector<TValue> args;
    std::string response;
  } cases[] = {
      {"GetAll", {}, R"([1,0,[{"Name":"G","Values":{"a":1}}]])"},
      {"GetValues", {text("G")}, R"([1,0,{"Name":"G","Values":{"a":1}}])"},
      {"GetValues", {text("H")}, "[1,0,null]"},
      {"SetValues", {text("H"), packet(R"({"Name":"ignored","Values":{"b":2}})")}, "[1,0,{}]"},
      {"GetValues", {text("H")}, R"([1,0,{"Name":"H","Values":{"b":2}}])"},
      {"SetValues", {text("G"), packet(R"({"Values":{"a":3}})")}, "[1,0,{}]"},
      {"GetValues", {text("G")}, R"([1,0,{"Values":{"a":3},"Name":"G"}])"},
      // An atlas id after the arguments is not read as one: refused.
      {"GetAll", {id(2)}, R"([1,-32768,"EInvalidRequest","Too many arguments for GetAll"])"},
      {"GetValues",
       {text("G"), id(2)},
       R"([1,-32768,"EInvalidRequest","Too many arguments for GetValues"])"},
      {"SetValues",
       {text("G"), packet(R"({"Values":{}})"), id(7)},
       R"([1,-32768,"EInvalidRequest","Too many arguments for SetValues"])"},
      // Arguments of the wrong kind are refused.
      {"GetValues", {id(5)}, R"([1,-32768,"EInvalidRequest","The group name must be a text"])"},
      {"SetValues",
       {text("G"), id(5)},
       R"([1,-32768,"EInvalidRequest","The values of group \"G\" must be a packet"])"},
  };
  // Order matters: the SetValues of H must run before the GetValues that finds it. The stored
  // group takes its name from the first argument, not from the packet's "Name" ("ignored" becomes
  // "H"). A group stored without "Name" gets it added after "Values", as the G case after the
  // update shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.args.size()));
    EXPECT_EQ(Ask(c.method, c.args), c.response);
  }
  // G and H sit in atlas 2; atlas 7 stays empty because the SetValues that carried id 7 was
  // refused before anything was stored.
  EXPECT_EQ(state_.settings().atlas_options->GroupCount(2), 2u);
  EXPECT_EQ(state_.settings().atlas_options->GroupCount(7), 0u);
}

TEST(PeerAtlasOptionsSettings, BadShapesAreNamed) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"atlas_options": []})", "\"atlas_options\" must be an object"},
      {R"({"atlas_options": {"x": []}})", "\"atlas_options\" must be keyed by atlas ids"},
      {R"({"atlas_options": {"1": {}}})",
       "the atlas options of an atlas must be an array of groups"},
      {R"({"atlas_options": {"1": [5]}})",
       "every atlas options group must be an object with a text \"Name\""},
      {R"({"atlas_options": {"1": [{"Name": 5}]}})",
       "every atlas options group must be an object with a text \"Name\""},
      {R"({"atlas_options": {"1": [{"Name": "G", "Values": [1]}]}})",
       "the \"Values\" of an atlas options group must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh PeerSettings for each shape, so every case is parsed on its own.
    PeerSettings s;
    EXPECT_EQ(ParseSettingsJson(c.json, s), c.error);
  }
}

}  // namespace
}  // namespace vt::hvpeer
