/*
 * Checks ReadHvStatus against status replies of every length. Each case parses a JSON array into a
 * packet and reads it into a THvStatusData whose ConnectionCount was first set to 99. It then
 * compares the returned flag and a comma-joined dump of every field. Accepted replies fill the
 * fields up to the last complete group. Rejected replies, and a null packet, leave every field at
 * kDefaults.
 */
#include "server_client/hv_status.h"

#include <gtest/gtest.h>

#include <string>

#include "packets/packet_json.h"

namespace vt {
namespace {

// The fields read, as one line.
std::string Fields(const THvStatusData& s) {
  // Joins the fields in declaration order so that one string comparison covers them all; Data
  // prints as "-" when it is absent.
  return std::to_string(s.ConnectionCount) + "," + std::to_string(s.RemoteObjectCount) + "," +
         std::to_string(s.CurrentAtlasId) + "," + s.CurrentAtlasName + "," +
         (s.MonitoringEnabled ? "on" : "off") + "," + (s.AtlasIsLoading ? "loading" : "loaded") +
         "," + s.ServerLocale + "," + std::to_string(s.spare_byte) + "," +
         (s.spare_flag ? "t" : "f") + "," + std::to_string(s.spare_int1) + "," +
         std::to_string(s.spare_int2) + "," + (s.Data ? s.Data->AsString() : "-");
}

// Default-constructed values as Fields prints them: current atlas -1, spare_flag true and no Data.
const char kDefaults[] = "0,0,-1,,off,loaded,,0,t,0,0,-";

TEST(HvStatus, RepliesOfEveryLength) {
  struct Case {
    const char* reply;
    bool ok;
    const char* fields;
  } cases[] = {
      {"[3,4,0,0,0]", true, "3,4,-1,,off,loaded,,0,t,0,0,-"},
      {"[3,4,0,0,0,7,\"Lab\",true,true,\"de-DE\"]", true, "3,4,7,Lab,on,loading,de-DE,0,t,0,0,-"},
      {"[3,4,0,0,0,7,\"Lab\",true,false,\"de-DE\",5,false,8,9]", true,
       "3,4,7,Lab,on,loaded,de-DE,5,f,8,9,-"},
      {"[3,4,0,0,0,7,\"Lab\",true,false,\"de-DE\",5,false,8,9,{\"a\":1}]", true,
       "3,4,7,Lab,on,loaded,de-DE,5,f,8,9,{\"a\":1}"},
      // Values after the last group are not read.
      {"[3,4,0,0,0,7,\"Lab\",true,false,\"de-DE\",5,false,8,9,{\"a\":1},\"more\"]", true,
       "3,4,7,Lab,on,loaded,de-DE,5,f,8,9,{\"a\":1}"},
      // Short and odd replies: nothing read is kept.
      {"[]", false, kDefaults},
      {"[3]", false, kDefaults},
      {"[3,4,0,0]", false, kDefaults},
      {"[3,4,0,0,0,7]", false, kDefaults},
      {"[3,4,0,0,0,7,\"Lab\",true,false]", false, kDefaults},
      {"[3,4,0,0,0,7,\"Lab\",true,false,\"de-DE\",5]", false, kDefaults},
      {"[3,4,0,0,0,7,\"Lab\",true,false,\"de-DE\",5,false,8]", false, kDefaults},
      {"[\"three\",4,0,0,0]", false, kDefaults},
      {"[3,4,0,0,0,[1,2],\"Lab\",true,false,\"de-DE\"]", false, kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    THvStatusData status;
    status.ConnectionCount = 99;  // every call starts from the defaults
    // A failed read must also undo the 99 and any partly read fields, which is why rejected cases
    // compare against kDefaults.
    EXPECT_EQ(ReadHvStatus(PacketFromJSON(c.reply), status), c.ok);
    EXPECT_EQ(Fields(status), c.fields);
  }
  THvStatusData status;
  // A null packet is refused without changing the defaults.
  EXPECT_FALSE(ReadHvStatus(nullptr, status));
  EXPECT_EQ(Fields(status), kDefaults);
}

}  // namespace
}  // namespace vt
