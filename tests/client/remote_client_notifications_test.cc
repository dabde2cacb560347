// The remote client's notifications beyond connect and disconnect: managed
// objects' events (class 0x70000003), finished asynchronous requests, and
// the moment before remote objects are made anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/async_request.h"
#include "client/remote_client.h"
#include "client/remote_object.h"
#include "packets/packet_json.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_events.h"

namespace vt::testing {
namespace {

class RecordingObserver : public IRemoteClientObserver {
 public:
  void Connected() override { ++connected; }
  void Disconnected() override {}
  void ManagedObjectEvent(TCustomRemoteClient&, const std::string& guid, const PacketPtr& data,
                          int32_t event_id) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(guid + " " + std::to_string(event_id) + " " +
                     (data ? PacketAsJSON(data) : std::string("none")));
  }
  void AsyncRequestFinished(IAsyncRemoteRequest* request) override {
    if (request && request->CC() == 0) ++finished;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::atomic<int> connected{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> events;
};

// Polls every 5 ms for up to 2000 rounds, about 10 s in all. It then checks once more, so a
// condition that turns true during the last sleep still counts.
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Both the handler set with SetOnManagedObjectsEvent and every added observer get each event. They
// format it the same way, as "guid id json-or-none", so both lists can be compared against one
// expected vector.
TEST(RemoteClientNotifications, ManagedObjectEventsReachTheHandlerAndEveryObserver) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  RecordingObserver observer;
  remote->AddObserver(&observer);
  std::mutex mu;
  std::vector<std::string> handled;
  remote->SetOnManagedObjectsEvent([&](TCustomRemoteClient& sender, const std::string& guid,
                                       const PacketPtr& data, int32_t event_id) {
    EXPECT_EQ(&sender, remote.get());
    std::lock_guard<std::mutex> lock(mu);
    handled.push_back(guid + " " + std::to_string(event_id) + " " +
                      (data ? PacketAsJSON(data) : std::string("none")));
  });
  // Closed: the subscription waits for the connection and does not make it.
  EXPECT_TRUE(peer.LinesWith("connected from").empty());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  const std::string subscribed =
      "subscribe class " + std::to_string(TCustomRemoteClient::kManagedObjectsEventClass);
  // Open requests the subscription to the managed objects' event class. The peer's log line is
  // polled for rather than checked once, since it may be written after Open returns.
  ASSERT_TRUE(WaitFor([&] { return !peer.LinesWith(subscribed).empty(); }));

  // One event message: two events of the class, without and with data.
  PacketPtr bare = PacketFromJSON(R"(["{A1}",7])");
  PacketPtr values = Params({Variant(int32_t{1}), Variant("x")});
  PacketPtr with_data = NewPacket();
  with_data->Put(Variant("{B2}"));
  with_data->Put(Variant(int32_t{8}));
  with_data->Put(PacketAsValue(values.get()));
  // The message layout is: the event class, then the count (2), then each event packed as a value.
  // Each event holds a guid, an event id and, if present, a data packet. "{A1}" has no data, so it
  // is reported as "none".
  PacketPtr message = NewPacket();
  message->Put(Variant(TCustomRemoteClient::kManagedObjectsEventClass));
  message->Put(Variant(int32_t{2}));
  message->Put(PacketAsValue(bare.get()));
  message->Put(PacketAsValue(with_data.get()));
  // Asks the peer to deliver this message to the client. The waits below rely on it arriving as an
  // event message.
  EXPECT_EQ(remote->Client()->DoRequest(hvpeer::kPushEventMessage, message, NewPacket()), 0);
  const std::vector<std::string> expected = {"{A1} 7 none", R"({B2} 8 [1,"x"])"};
  ASSERT_TRUE(WaitFor([&] { return observer.Events().size() >= 2; }));
  EXPECT_EQ(observer.Events(), expected);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(handled, expected);
  // The handler and the observer share one subscription: the peer logged exactly one.
  EXPECT_EQ(peer.LinesWith(subscribed).size(), 1u);
  remote->RemoveObserver(&observer);
  remote->Close(true);
}

// Uses the shared peer. SetOnBeforeReinitObjects must fire before SetOnConnected on each connect,
// and the observer's Connected runs once.
TEST(RemoteClientNotifications, BeforeReinitComesFirstAndFinishedRequestsAreTold) {
  RefPtr<TCustomRemoteClient> remote(
      new TCustomRemoteClient("127.0.0.1", SharedPeerPort(), kHello));
  std::vector<std::string> order;
  remote->SetOnBeforeReinitObjects([&] { order.push_back("before reinit"); });
  remote->SetOnConnected([&] { order.push_back("connected"); });
  RecordingObserver observer;
  remote->AddObserver(&observer);
  std::atomic<int> finished{0};
  remote->SetOnAsyncRequestFinished([&](IAsyncRemoteRequest*) { ++finished; });
  EXPECT_TRUE(remote->GetOnAsyncRequestFinished());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  EXPECT_EQ(order, (std::vector<std::string>{"before reinit", "connected"}));
  EXPECT_EQ(observer.connected.load(), 1);

  // A proxy of class 46 in romAsyncBlocking mode. The finished counts are checked right after
  // Execute returns, so both the handler and the observer have been told by then. The observer
  // counts only completion code 0.
  RefPtr<TCustomRemoteObj> proxy(new TCustomRemoteObj(remote, 46, false, romAsyncBlocking));
  proxy->Create();
  EXPECT_TRUE(proxy->Request(9)->Execute());
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(observer.finished.load(), 1);
  // The proxy is released before the observer is removed and the client closed.
  proxy = nullptr;
  remote->RemoveObserver(&observer);
  remote->Close(true);
}

}  // namespace
}  // namespace vt::testing
