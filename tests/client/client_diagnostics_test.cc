// The client's diagnostics and rarely used requests: an answer nobody waits
// for, the keep-alive probe, the login with a digest, the connection
// information, and what the event side tells the server or the debug output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/client_events.h"
#include "client/remote_client.h"
#include "common/lib/ticks.h"
#include "tools/hvpeer/peer_events.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"

namespace vt::testing {
namespace {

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

// Ticks that run ahead of a steady clock by what the test sets.
std::atomic<uint32_t> g_ticks_ahead{0};
uint32_t AheadTicks() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + g_ticks_ahead.load();
}

TEST(ClientKeepAlive, ProbesAfterAMinuteWithoutRequests) {
  Peer peer;
  g_ticks_ahead = 0;
  const TickSource previous = SetTickSource(AheadTicks);
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  EXPECT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  g_ticks_ahead = 59000;
  client->KeepConnectionAlive();
  g_ticks_ahead = 61000;
  client->KeepConnectionAlive();
  // Answered after the probe, so the probe has been read.
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  SetTickSource(previous);
  const std::vector<std::string> probes = peer.LinesWith("request 4113 ");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_NE(probes[0].find("(no reply)"), std::string::npos);
  EXPECT_TRUE(client->Connected());
}

TEST(ClientRarelyUsedRequests, LoginWithDigestAndConnectionInformation) {
  hvpeer::PeerSettings settings = Peer::Defaults();
  settings.wrong_password_result = 4;
  Peer peer(settings);
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  std::string token = "kept";
  remote->SetAutoReconnect(false);
  EXPECT_EQ(remote->LoginEx("admin", "digest", "key", token), -1);  // not connected
  EXPECT_TRUE(peer.LinesWith("request 4104").empty());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  EXPECT_EQ(remote->LoginEx("admin", "digest", "key", token), 4);
  EXPECT_TRUE(remote->Token().empty());
  EXPECT_EQ(peer.LinesWith("login with digest refused").size(), 1u);
  // The digest never reaches the log.
  EXPECT_TRUE(peer.LinesWith("digest\"").empty());

  remote->SetConnectionInfo("agent/1", "https://referer.test/", "127.0.0.9");
  EXPECT_EQ(remote->Client()->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  EXPECT_EQ(
      peer.LinesWith(R"(connection info "agent/1" "https://referer.test/" "127.0.0.9")").size(),
      1u);
}

TEST(ClientEventDiagnostics, CreationLimitAndUnsubscribingASyncSubscriberOffTheMainThread) {
  Peer peer;
  const int32_t old_max = MaxEventsPerClass.exchange(500);
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  RefPtr<TSimpleClientEventSubscriber> sync_subscriber = TSimpleClientEventSubscriber::Create(
      remote.get(), 91, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, true);
  MaxEventsPerClass = old_max;
  const std::string manager = "object of class " + std::to_string(hvpeer::kEventManagerClass);
  const std::vector<std::string> made = peer.LinesWith(manager);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find(R"({"maxEventsPerClass":500})"), std::string::npos) << made[0];

  DebugLines debug;
  const char kLine[] = "===> Possible receiving event by invalid object ====";
  RefPtr<TSimpleClientEventSubscriber> on_main = TSimpleClientEventSubscriber::Create(
      remote.get(), 92, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, true);
  on_main->Unsubscribe();
  EXPECT_TRUE(debug.With(kLine).empty());
  std::thread([&] { sync_subscriber->Unsubscribe(); }).join();
  EXPECT_EQ(debug.With(kLine).size(), 1u);

  // The default limit sends no creation parameters.
  RefPtr<TCustomRemoteClient> plain(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  plain->Open();
  RefPtr<TSimpleClientEventSubscriber> plain_subscriber = TSimpleClientEventSubscriber::Create(
      plain.get(), 93, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, false);
  const std::vector<std::string> all = peer.LinesWith(manager);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].find(" from "), std::string::npos) << all[1];
  plain_subscriber->Unsubscribe();
}

}  // namespace
}  // namespace vt::testing
