/*
 * Tests how a remote client hands server events to its subscribers. A peer server pushes event
 * messages made of a class, a count and that many data packets. Recorder subscribers log who saw
 * which class and first value, and on which thread, into the vector their Log shares. WaitFor
 * polls a condition while letting main-thread deliveries run, which synchronous subscribers need.
 * The tests cover delivery order, one subscribe request per class, duplicate and stray
 * unsubscribes, main-thread versus dispatcher delivery, and subscribers that are released, raise
 * or unsubscribe during dispatch. They also cover a ten-thousand-event burst and the simple
 * subscriber's class filter.
 */
#include "client/client_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/main_thread.h"
#include "platform/thread.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_events.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

// Returns false once the limit has passed with done() still false. When CheckSynchronize(5)
// returns false, the loop sleeps 1 ms instead of spinning.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Main-thread deliveries run while the test waits.
    if (!CheckSynchronize(5)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A failed connection is recorded as a test failure, but the client is still returned, so the
// caller goes on.
RefPtr<TCustomRemoteClient> OpenRemote(const std::string& port) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", port, kHello));
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  return remote;
}

// Records what it receives: who, on which thread, the first value.
class Recorder : public InterfacedObject<IClientEventSubscriber> {
 public:
  // One delivery: the Recorder's name, the event class, the first value as text and the delivering
  // thread's id.
  struct Seen {
    std::string who;
    int32_t event_class;
    std::string first;
    uint32_t thread;
  };
  // Recorders made by one Log share its vector and mutex, so the entries across subscribers come
  // out in delivery order.
  Recorder(std::string name, std::shared_ptr<std::vector<Seen>> log, std::shared_ptr<std::mutex> mu)
      : name_(std::move(name)), log_(std::move(log)), mu_(std::move(mu)) {}

  void ClientEvent(TCustomRemoteClient*, int32_t event_class, const PacketPtr& data) override {
    // An empty packet records an empty first value.
    std::string first = data->Eof() ? std::string() : data->GetAsVar().ToString();
    // Reading moves the cursor: the next subscriber must still start at
    // the first value.
    if (!data->Eof()) data->GetAsVar();
    {
      std::lock_guard<std::mutex> lock(*mu_);
      log_->push_back({name_, event_class, first, CurrentThreadId()});
    }
    // The hook runs after the entry is logged, so a hook that throws still leaves its delivery in
    // the log.
    if (then) then();
  }
  std::function<void()> then;

 private:
  std::string name_;
  std::shared_ptr<std::vector<Recorder::Seen>> log_;
  std::shared_ptr<std::mutex> mu_;
};

struct Log {
  std::shared_ptr<std::vector<Recorder::Seen>> seen =
      std::make_shared<std::vector<Recorder::Seen>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  RefPtr<Recorder> Make(const std::string& name) {
    return RefPtr<Recorder>(new Recorder(name, seen, mu));
  }
  // Returns a snapshot under the lock, so Order formats it without holding the mutex.
  std::vector<Recorder::Seen> Copy() {
    std::lock_guard<std::mutex> lock(*mu);
    return *seen;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(*mu);
    return seen->size();
  }
  // Each entry becomes "who:class:first " with a trailing space; for example, A seeing class 5
  // with "e1" gives "A:5:e1 ".
  std::string Order() {
    std::string out;
    for (const Recorder::Seen& s : Copy())
      out += s.who + ":" + std::to_string(s.event_class) + ":" + s.first + " ";
    return out;
  }
};

// A data packet of two values; Recorder logs only the first.
PacketPtr Data(const Variant& a, const Variant& b) {
  PacketPtr p = NewPacket();
  p->Put(a);
  p->Put(b);
  return p;
}

// Pushes one event message [class, n, data...]... exactly as built.
void PushMessage(TCustomRemoteClient& remote, const PacketPtr& message) {
  // ASSERT_EQ in a void helper returns from this helper only, not from the calling test.
  ASSERT_EQ(remote.Client()->ExecuteRequest(0, hvpeer::kPushEventMessage, message, NewPacket()), 0);
}

TEST(ClientEvents, SubscribersInOrderAndUnsubscribedClassesReadOver) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  Log log;
  RefPtr<Recorder> first = log.Make("A"), second = log.Make("B"), nine = log.Make("C");
  remote->Subscribe(5, first, false);
  remote->Subscribe(5, second, false);
  remote->Subscribe(9, nine, false);
  // Class 7 has no subscriber; its events stand between the others.
  PacketPtr message = NewPacket();
  // Class 7, one event with no subscriber: its packet must be read over for the class 5 entries
  // after it to be parsed right.
  message->Put(Variant(7));
  message->Put(Variant(1));
  message->Put(PacketAsValue(Data("x", 0).get()));
  // Class 5, two events: each goes to A and then B before the next one, which gives e1, e1, e2,
  // e2.
  message->Put(Variant(5));
  message->Put(Variant(2));
  message->Put(PacketAsValue(Data("e1", 1).get()));
  message->Put(PacketAsValue(Data("e2", 2).get()));
  message->Put(Variant(9));
  message->Put(Variant(1));
  message->Put(PacketAsValue(Data("e3", 3).get()));
  PushMessage(*remote, message);
  // Two class-5 events for two subscribers plus one class-9 event make 5 entries.
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 5; })) << log.Order();
  EXPECT_EQ(log.Order(), "A:5:e1 B:5:e1 A:5:e2 B:5:e2 C:9:e3 ");
  // One 8194 per class.
  EXPECT_EQ(peer.LinesWith("subscribe class 5").size(), 1u);
  EXPECT_EQ(peer.LinesWith("subscribe class 9").size(), 1u);
  remote->Unsubscribe(5, first);
  remote->Unsubscribe(5, second);
  remote->Unsubscribe(9, nine);
}

TEST(ClientEvents, DuplicateSubscriptionIsIgnoredAndTheLastUnsubscribeTellsTheServer) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  DebugLines debug;
  Log log;
  RefPtr<Recorder> a = log.Make("A"), b = log.Make("B"), stranger = log.Make("S");
  remote->Subscribe(21, a, false);
  // The second subscription of the same object is refused with a debug line, so A gets each event
  // once.
  remote->Subscribe(21, a, false);
  EXPECT_EQ(debug.With("************************* Duplicate subscriptions found!").size(), 1u);
  remote->Subscribe(21, b, false);
  // The peer pushes one class-21 event whose first value is 0.
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(1), Variant(21)}), NewPacket()),
            0);
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 2; }));
  // Gives a duplicate delivery time to show up before the order is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Order(), "A:21:0 B:21:0 ");
  EXPECT_EQ(peer.LinesWith("subscribe class 21").size(), 1u);
  // Not subscribed: nothing changes, nothing is sent.
  remote->Unsubscribe(21, stranger);
  // Class 22 was never subscribed.
  remote->Unsubscribe(22, a);
  remote->Unsubscribe(21, a);
  // The server answers in order: after an answer, what came before is in
  // its log.
  ASSERT_NE(remote->ServerInformation(), nullptr);
  EXPECT_TRUE(peer.LinesWith("unsubscribe class 21").empty());
  remote->Unsubscribe(21, b);
  ASSERT_NE(remote->ServerInformation(), nullptr);
  EXPECT_EQ(peer.LinesWith("unsubscribe class 21").size(), 1u);
  // B was the last subscriber of the only class, so the manager is empty.
  EXPECT_FALSE(remote->EventManager()->HasSubscribers());
  // The server sends nothing more of the class.
  PacketPtr reply = NewPacket();
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(1), Variant(21)}), reply),
            0);
  // The reply's first value is the count of events pushed, here none, because no subscription
  // remains.
  EXPECT_EQ(reply->GetAsInt(), 0);
}

TEST(ClientEvents, SynchronousOnTheMainThreadOthersOnTheDispatcher) {
  ASSERT_TRUE(IsMainThread());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  Log log;
  RefPtr<Recorder> sync = log.Make("S"), plain = log.Make("P");
  // S is synchronous, so its deliveries must run on this main thread through CheckSynchronize in
  // WaitFor; P is not, so it gets them on the dispatcher.
  remote->Subscribe(31, sync, true);
  remote->Subscribe(31, plain, false);
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(3), Variant(31)}), NewPacket()),
            0);
  // Three events for two subscribers make 6 entries.
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 6; })) << log.Order();
  std::vector<int32_t> sync_order;
  for (const Recorder::Seen& s : log.Copy()) {
    if (s.who == "S") {
      EXPECT_EQ(s.thread, CurrentThreadId());
      sync_order.push_back(std::stoi(s.first));
    } else {
      EXPECT_NE(s.thread, CurrentThreadId());
    }
  }
  // Synchronous deliveries keep the pushed order 0, 1, 2.
  EXPECT_EQ(sync_order, (std::vector<int32_t>{0, 1, 2}));
  remote->Unsubscribe(31, sync);
  remote->Unsubscribe(31, plain);
}

TEST(ClientEvents, SynchronousSubscriberReleasedBeforeTheMainThreadRunsMissesTheEvent) {
  ASSERT_TRUE(IsMainThread());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  DebugLines debug;
  Log log;
  RefPtr<Recorder> sync = log.Make("S"), marker = log.Make("M");
  remote->Subscribe(32, sync, true);
  remote->Subscribe(32, marker, false);
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(1), Variant(32)}), NewPacket()),
            0);
  // The marker comes after the synchronous delivery was handed on; the main
  // thread has not run it yet.
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Plain sleeping, not WaitFor: CheckSynchronize never runs, so the synchronous delivery stays
  // queued.
  while (log.Size() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // Only the marker has seen the event; S's delivery is still waiting for the main thread.
  ASSERT_EQ(log.Order(), "M:32:0 ");
  // The dispatcher's snapshot of class 32 also holds the subscriber until
  // that message is done; a later message's delivery shows it is.
  RefPtr<Recorder> after = log.Make("A");
  remote->Subscribe(33, after, false);
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(1), Variant(33)}), NewPacket()),
            0);
  const auto later = std::chrono::steady_clock::now() + 10s;
  while (log.Size() == 1 && std::chrono::steady_clock::now() < later)
    std::this_thread::sleep_for(1ms);
  // A's entry shows the class-33 message was handled after class 32's message finished.
  ASSERT_EQ(log.Order(), "M:32:0 A:33:0 ");
  remote->Unsubscribe(33, after);
  remote->Unsubscribe(32, sync);
  // The queued delivery now holds the only reference to S's target. WaitFor runs it, and it writes
  // the freed-subscriber line instead of calling S.
  sync = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    return !debug.With("=======> Event not called because subscriber has been freed <=======")
                .empty();
  }));
  // S never received the event.
  EXPECT_EQ(log.Order(), "M:32:0 A:33:0 ");
  remote->Unsubscribe(32, marker);
}

TEST(ClientEvents, RaisingSubscriberAndUnsubscribingDuringDispatch) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  Log log;
  RefPtr<Recorder> raiser = log.Make("R"), quitter = log.Make("Q"), steady = log.Make("S");
  // R logs each event, then throws; Q and S after it must still get the event.
  raiser->then = [] { throw Exception("subscriber failed"); };
  RefPtr<Recorder> late = log.Make("L");
  // Q leaves and L joins while Q's first delivery is running; the first message's list stays R, Q,
  // S.
  quitter->then = [&] {
    // From inside a delivery: leave, and bring in another subscriber.
    remote->Unsubscribe(41, quitter);
    remote->Subscribe(41, late, false);
  };
  remote->Subscribe(41, raiser, false);
  remote->Subscribe(41, quitter, false);
  remote->Subscribe(41, steady, false);
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(2), Variant(41)}), NewPacket()),
            0);
  // The first message reaches R, Q and S, and the second reaches R, S and L: 6 entries.
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 6; })) << log.Order();
  std::this_thread::sleep_for(50ms);
  // Each message is delivered to the subscribers of its start.
  EXPECT_EQ(log.Order(), "R:41:0 Q:41:0 S:41:0 R:41:1 S:41:1 L:41:1 ");
  // Q is left out because it unsubscribed itself during the first message.
  for (const auto& s : {raiser, steady, late})
    remote->Unsubscribe(41, RefPtr<IClientEventSubscriber>(s));
}

TEST(ClientEvents, BurstOfTenThousandInOrder) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  std::mutex mu;
  std::vector<int32_t> seen;
  // Create subscribes the lambda to class 51 at once; false asks for delivery off the main thread.
  RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
      remote.get(), 51,
      [&](TCustomRemoteClient*, int32_t, const PacketPtr& data) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(data->GetAsInt());
      },
      false);
  EXPECT_EQ(subscriber->EventClass(), 51);
  PacketPtr reply = NewPacket();
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(10000), Variant(51)}), reply),
            0);
  // The peer reports that it pushed all 10000 events, one after another.
  ASSERT_EQ(reply->GetAsInt(), 10000);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return seen.size() >= 10000;
      },
      60s));
  subscriber->Unsubscribe();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 10000u);
  // Each value equals its position, so no event was lost, repeated or reordered.
  for (int32_t i = 0; i < 10000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(remote->DroppedEvents(), 0u);
}

TEST(ClientEvents, SimpleSubscriberIgnoresEventsAfterUnsubscribeAndOutlivesItsClient) {
  RefPtr<TSimpleClientEventSubscriber> subscriber;
  std::atomic<int> got{0};
  {
    RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
    subscriber = TSimpleClientEventSubscriber::Create(
        remote.get(), 61, [&](TCustomRemoteClient*, int32_t, const PacketPtr&) { ++got; }, false);
    // Class 62 is not the subscriber's class, so the callback is not run.
    subscriber->ClientEvent(remote.get(), 62, NewPacket());
    EXPECT_EQ(got.load(), 0);
    subscriber->ClientEvent(remote.get(), 61, NewPacket());
    EXPECT_EQ(got.load(), 1);
  }
  // The client is gone: the subscription held it only weakly.
  subscriber->Unsubscribe();
  // After Unsubscribe even its own class is ignored, here with a null client.
  subscriber->ClientEvent(nullptr, 61, NewPacket());
  EXPECT_EQ(got.load(), 1);
}

}  // namespace
}  // namespace vt::testing
