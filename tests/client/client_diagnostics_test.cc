// The client's limits and diagnostics that no ordinary request reaches: a
// full table of waiting requests and an answer nobody waits for.
#include <gtest/gtest.h>

#include <string>

#include "client/pending_requests.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"

namespace vt::testing {
namespace {

TEST(PendingRequestLimits, AFullTableRefusesInsteadOfSearchingForEver) {
  PendingRequests pending;
  uint16_t id = 0;
  for (size_t i = 0; i < PendingRequests::kIdCount; ++i) pending.Add(NewPacket(), nullptr, id);
  EXPECT_EQ(pending.Count(), PendingRequests::kIdCount);
  try {
    pending.Add(NewPacket(), nullptr, id);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Too many pending requests");
  }
  // One id free again: taken, and only that one.
  ASSERT_TRUE(pending.Remove(300));
  pending.Add(NewPacket(), nullptr, id);
  EXPECT_EQ(id, 300);
}

TEST(ClientDiagnostics, AnAnswerNobodyWaitsForIsDroppedWithALine) {
  DebugLines debug;
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  PacketPtr reply = NewPacket();
  // The stray answer comes first on the stream, so it has been read by the
  // time this request's own answer is.
  EXPECT_EQ(client->DoRequest(hvpeer::kStrayAnswer, Params({Variant(int32_t{4321})}), reply), 0);
  EXPECT_EQ(debug.With("Response received after timeout? (4321)").size(), 1u);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->PendingCount(), 0u);
}

}  // namespace
}  // namespace vt::testing
