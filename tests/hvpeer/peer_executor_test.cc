// A proxy's own executor in the substitute server: jobs run one at a time,
// a poll tells their state, and the end goes to the owner as an event once
// the connection subscribed to the remote objects' class.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {
namespace {

std::string Json(const PacketPtr& p) {
  return p ? TJSONConverter::ToJSON(p, false, false) : "none";
}

class PeerExecutorTest : public ::testing::Test {
 protected:
  PeerExecutorTest() {
    context_.push = [this](const PacketPtr& message) { pushed_.push_back(Json(message)); };
  }
  std::string Ask(const std::string& json) {
    RequestOutcome o;
    return Json(Answer(state_, context_, PacketFromJSON(json), o));
  }
  PeerState state_{PeerSettings()};
  ConnectionContext context_;
  std::vector<std::string> pushed_;
};

TEST_F(PeerExecutorTest, JobsRunOneAtATimeAndEndByPollOrEvent) {
  EXPECT_EQ(Ask("[1,4098,1,33]"), "[1,0,1]");
  // [use events, owner 1, its own executor]
  EXPECT_EQ(Ask("[2,4098,1,536870912,true,1,true]"), "[2,0,2]");
  // Job [hash 77, object 1, sleep, reply size 1, [ms]] on executor 2.
  EXPECT_EQ(Ask("[3,4099,1,2,1,77,1,65001,1,[150]]"), R"([3,0,0,"started",["job started"]])");
  EXPECT_EQ(Ask("[4,4099,1,2,1,78,1,9,1,[]]"),
            R"([4,-32768,"EExecutorBusy","The executor runs a job already"])");
  EXPECT_EQ(Ask("[5,4099,1,2,2]"), R"([5,0,77,false,0,"running",["job running"]])");
  EndDueJobs(context_);
  EXPECT_TRUE(pushed_.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(WaitBeforeDueJob(context_, 1000)));
  EXPECT_EQ(Ask("[6,4099,1,2,2]"), R"([6,0,77,true,100,"done",["job finished"],0,"","",[150]])");
  // Not subscribed: no event.
  EXPECT_TRUE(pushed_.empty());

  context_.subscriptions->Add(kRemoteObjectEventClass);
  EXPECT_EQ(Ask("[7,4099,1,2,1,79,1,9,1,[\"x\"]]"), R"([7,0,0,"started",["job started"]])");
  EndDueJobs(context_);
  ASSERT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(
      pushed_[0],
      R"([0,0,1879048194,1,[33,1,1879048196,79,true,100,"done",["job finished"],0,"","",[1,"x"]]])");
  // A job on an object that is gone ends with its server exception.
  EXPECT_EQ(Ask("[8,4099,1,2,1,80,9,9,1,[]]"), R"([8,0,0,"started",["job started"]])");
  EXPECT_EQ(
      Ask("[9,4099,1,2,2]"),
      R"([9,0,80,true,100,"done",["job finished"],-32768,"EInvalidHandle","No object 9",{}])");
  EXPECT_EQ(WaitBeforeDueJob(context_, 1000), 1000u);
}

}  // namespace
}  // namespace vt::hvpeer
