/*
 * Tests for TCustomRemoteClient against a test peer. Each test either shares one running peer or
 * starts its own, whose log lines are counted to see which requests and starts reached the server.
 * The tests cover choosing the channel kind from the address, changing the address while the
 * client's lock is held, and a single open under concurrent Open calls. They also cover the
 * five-second limit on reconnect attempts and the batch re-creation of registered remote objects.
 * Event delivery is checked on a dispatcher thread shared by clients, with a queue bounded by
 * count and by bytes. The rest covers broadcasts, login tokens, plug-in clients, main-thread
 * synchronization and the keep-alive timer.
 */
#include "client/remote_client.h"

#include "client/client_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "common/lib/shared_synchronizers.h"
#include "platform/thread.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

// Builds a client that is not yet opened, on the loopback address unless another is given.
RefPtr<TCustomRemoteClient> NewRemote(const std::string& port,
                                      const std::string& addr = "127.0.0.1") {
  return RefPtr<TCustomRemoteClient>(new TCustomRemoteClient(addr, port, kHello));
}

// Sends a server-info request through the underlying client and returns its completion code. This
// is 0 on success and kCcNotConnected when there is no connection.
int32_t Info(TCustomRemoteClient& remote) {
  return remote.Client()->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket());
}

TEST(RemoteClientConstruction, ChannelKindFromTheAddress) {
  struct Case {
    const char* addr;
    const char* kind;
  } cases[] = {{"@server", "WS"},    {"ws://h:1", "WS"},     {"WSS://h", "WS"}, {"wS://h", "WS"},
               {"127.0.0.1", "TCP"}, {"wsx.example", "TCP"}, {"", "TCP"},       {"a@b", "TCP"}};
  for (const Case& c : cases)
    EXPECT_EQ(TCustomRemoteClient::ChannelKindOf(c.addr), c.kind) << c.addr;
  try {
    // An empty hello string is refused when the client is constructed.
    TCustomRemoteClient remote("127.0.0.1", "1", "");
    FAIL() << "no exception";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Empty Hello String not allowed!");
  }
}

TEST(RemoteClientConstruction, WebSocketKindNeverConnectsAndRebuildsOnKindChange) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort(), "ws://127.0.0.1");
  EXPECT_EQ(remote->ChannelKind(), "WS");
  // A "WS" client never connects, so requests fail with kCcNotConnected. Switching to a TCP
  // address builds a new underlying client object, which does connect.
  remote->Open();
  EXPECT_FALSE(remote->Connected());
  EXPECT_EQ(Info(*remote), kCcNotConnected);
  // Back to a TCP address: a new client that connects.
  RefPtr<TCustomClient> before = remote->Client();
  remote->SetRemoteAddress("127.0.0.1", SharedPeerPort());
  EXPECT_EQ(remote->ChannelKind(), "TCP");
  EXPECT_NE(remote->Client().get(), before.get());
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  EXPECT_EQ(Info(*remote), 0);
}

TEST(RemoteClientConstruction, AddressUnchangedWhileTheLockIsHeldTooLong) {
  RefPtr<TCustomRemoteClient> remote = NewRemote("1");
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // Another thread holds the client's lock for 600 ms. The port is still "1" after that thread
    // finishes, so SetRemoteAddress skipped the change rather than applying it late. Once the lock
    // is free, the change to "3" takes effect.
    remote->Client()->Lock().Enter();
    held = true;
    std::this_thread::sleep_for(600ms);
    remote->Client()->Lock().Release();
  });
  while (!held) std::this_thread::yield();
  remote->SetRemoteAddress("127.0.0.1", "2");
  holder.join();
  EXPECT_EQ(remote->Client()->RemotePort(), "1");
  remote->SetRemoteAddress("127.0.0.1", "3");
  EXPECT_EQ(remote->Client()->RemotePort(), "3");
}

TEST(RemoteClientOpen, TwoThreadsOpenAtOnceOpenOnce) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  // Two threads call Open at the same time, yet only one open attempt is made. The peer logs one
  // accepted start. The extra 50 ms gives a second start line the time to appear if there were
  // one.
  std::thread a([&] { remote->Open(); });
  std::thread b([&] { remote->Open(); });
  a.join();
  b.join();
  EXPECT_TRUE(remote->Connected());
  EXPECT_EQ(remote->OpenAttempts(), 1);
  // The server logs the start after the client has gone on.
  for (int i = 0; i < 200 && peer.LinesWith("start accepted").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.LinesWith("start accepted").size(), 1u);
}

TEST(RemoteClientOpen, ReconnectsOnTheFirstRequestAfterFiveSecondsNotBefore) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  // Taken after Open, so 5100 ms from here is over 5 s past the first attempt. A request within
  // that window fails without a new attempt; the first request after it reconnects, making attempt
  // 2 and a second accepted start.
  const auto opened = std::chrono::steady_clock::now();
  // The server drops the connection in the middle of a request.
  EXPECT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kDrop, Params({Variant(0)}), NewPacket()),
            kCcNotConnected);
  EXPECT_EQ(remote->OpenAttempts(), 1);
  // Within 5 s of the last attempt: no new attempt, -1.
  EXPECT_EQ(Info(*remote), kCcNotConnected);
  EXPECT_EQ(remote->OpenAttempts(), 1);
  std::this_thread::sleep_until(opened + 5100ms);
  EXPECT_EQ(Info(*remote), 0);
  EXPECT_EQ(remote->OpenAttempts(), 2);
  EXPECT_EQ(peer.LinesWith("start accepted").size(), 2u);
}

// A registered remote object. The client assigns its handle through SetHandle and reports
// connection changes to it, which are counted here.
class TestObject : public RemoteObjectLink {
 public:
  explicit TestObject(int32_t class_id) : class_id_(class_id) {}
  int32_t ClassId() override { return class_id_; }
  PacketPtr CreationParams() override { return Params({Variant("p")}); }
  int32_t Handle() override { return handle; }
  void SetHandle(int32_t h) override { handle = h; }
  bool DefaultRecreation() override { return true; }
  void ConnectionOpened() override { ++opened; }
  void ConnectionReestablished() override { ++reestablished; }
  void ConnectionClosed() override { ++closed; }
  int32_t handle = 0;
  int opened = 0, reestablished = 0, closed = 0;

 private:
  int32_t class_id_;
};

TEST(RemoteClientObjects, RecreatedInOneBatchAndNotWhenAllHaveHandles) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  TestObject a(11), b(12);
  remote->AddRemoteObject(&a);
  remote->AddRemoteObject(&b);
  // Both objects registered before the open get distinct handles from one batch request: the peer
  // logs one line of it. On the first connect, both opened and reestablished are counted.
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  EXPECT_GT(a.handle, 0);
  EXPECT_GT(b.handle, 0);
  EXPECT_NE(a.handle, b.handle);
  EXPECT_EQ(a.opened, 1);
  EXPECT_EQ(b.reestablished, 1);
  EXPECT_EQ(peer.LinesWith("request 32770").size(), 1u);
  // Both keep their handles over a close: no batch the next time.
  remote->Close();
  EXPECT_EQ(a.closed, 1);
  // Both objects kept their handles through Close, so the reconnect sends no second batch and only
  // counts another reestablishment.
  remote->Open();
  EXPECT_EQ(peer.LinesWith("request 32770").size(), 1u);
  EXPECT_EQ(a.reestablished, 2);
  remote->RemoveRemoteObject(&a);
  remote->RemoveRemoteObject(&b);
}

TEST(RemoteClientEvents, DispatchedOnTheirOwnThreadAndNotAfterUnsubscribe) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> seen;
  std::set<uint32_t> threads;
  RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
      remote.get(), 77,
      [&](TCustomRemoteClient*, int32_t, const PacketPtr& data) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(data->GetAsInt());
        threads.insert(CurrentThreadId());
        cv.notify_all();
      },
      false);
  PacketPtr reply = NewPacket();
  // The peer pushes three events of class 77 carrying 0, 1 and 2. They must arrive in order, on
  // one thread that is neither the connection manager's thread nor the test's thread.
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushEvents,
                                             Params({Variant(3), Variant(77)}), reply),
            0);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
    ASSERT_EQ(threads.size(), 1u);
    const uint32_t dispatcher = *threads.begin();
    EXPECT_NE(dispatcher, ClientConnectionManager::Instance()->ThreadId());
    EXPECT_NE(dispatcher, CurrentThreadId());
  }
  // After Unsubscribe another push delivers nothing; 100 ms is allowed for any stray delivery.
  subscriber->Unsubscribe();
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushEvents,
                                             Params({Variant(3), Variant(77)}), reply),
            0);
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RemoteClientEvents, ClientsShareTheDispatcherAndLetGoOfItWhenDestroyed) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint32_t> threads;
  int seen = 0;
  {
    RefPtr<TCustomRemoteClient> a = NewRemote(SharedPeerPort());
    RefPtr<TCustomRemoteClient> b = NewRemote(SharedPeerPort());
    for (auto* remote : {a.get(), b.get()}) {
      remote->Open();
      ASSERT_TRUE(remote->Connected());
      // The returned subscriber is not kept, yet the events still arrive.
      TSimpleClientEventSubscriber::Create(
          remote, 78,
          [&](TCustomRemoteClient*, int32_t, const PacketPtr&) {
            std::lock_guard<std::mutex> lock(mu);
            threads.insert(CurrentThreadId());
            ++seen;
            cv.notify_all();
          },
          false);
    }
    // Both clients use one pooled "Client Event Dispatcher" synchronizer, in use twice. Their four
    // events therefore run on a single thread. Once both clients are destroyed, the usage is back
    // to 0.
    EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Client Event Dispatcher"), 2);
    for (auto* remote : {a.get(), b.get()})
      ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushEvents,
                                                 Params({Variant(2), Variant(78)}), NewPacket()),
                0);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen == 4; }));
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Client Event Dispatcher"), 0);
}

// A subscriber whose first delivery holds the dispatcher until Release, so
// that events pile up in the dispatcher's queue while the manager reads on.
class HeldSubscriber {
 public:
  HeldSubscriber(TCustomRemoteClient* remote, int32_t event_class)
      : remote_(remote), event_class_(event_class) {
    // The first delivery blocks the dispatcher thread until released_ is set; later deliveries
    // pass at once. Data is recorded in arrival order under mu_.
    subscriber_ = TSimpleClientEventSubscriber::Create(
        remote, event_class,
        [this](TCustomRemoteClient*, int32_t, const PacketPtr& data) {
          std::unique_lock<std::mutex> lock(mu_);
          released_cv_.wait(lock, [&] { return released_; });
          seen_.push_back(data->GetAsInt());
        },
        false);
  }
  // Lets the deliveries go on and unsubscribes through the client's own
  // Unsubscribe, which waits for the events already queued (the
  // subscriber's would ignore them). The events delivered, in order.
  std::vector<int32_t> ReleaseAndUnsubscribe() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The flag is set under the lock before notifying, so the waiting delivery cannot miss it.
      // Unsubscribe returns only after the queued events were delivered, so seen_ is complete when
      // read.
      released_ = true;
    }
    released_cv_.notify_all();
    remote_->Unsubscribe(event_class_, subscriber_);
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  TCustomRemoteClient* remote_;
  const int32_t event_class_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<int32_t> seen_;
  RefPtr<TSimpleClientEventSubscriber> subscriber_;
};

// An open client of a peer of its own; `configure` runs before the open.
RefPtr<TCustomRemoteClient> OpenRemote(const Peer& peer,
                                       const std::function<void(TCustomRemoteClient&)>& configure) {
  // `configure` runs before Open, so limits it sets apply from the first connect.
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  configure(*remote);
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  return remote;
}

TEST(RemoteClientEvents, AFullDispatcherQueueDropsInsteadOfStallingTheManager) {
  // The dispatcher queue holds at most 1000 events and two floods of 1000 are sent. Fewer than
  // 1000 are dropped, because the queue kept 1000 and the dispatcher had taken some before it
  // blocked. For example, 990 dropped leaves 1010 seen: 0..999 and then 0..9, which matches i %
  // 1000.
  constexpr int kBound = 1000;
  Peer peer(Peer::Defaults());
  RefPtr<TCustomRemoteClient> remote =
      OpenRemote(peer, [](TCustomRemoteClient& r) { r.SetMaxQueuedEvents(kBound); });
  ASSERT_TRUE(remote->Connected());
  HeldSubscriber subscriber(remote.get(), 79);
  // Two floods of 1000 events: more than the dispatcher's queue holds. Each
  // request's answer comes after its events, so the manager kept reading
  // through both.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushEvents,
                                               Params({Variant(kBound), Variant(79)}), NewPacket()),
              0);
  // The queue holds kBound; what the dispatcher took over before it stopped
  // is not counted there.
  const size_t dropped = remote->DroppedEvents();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 1u * kBound);
  const std::vector<int32_t> seen = subscriber.ReleaseAndUnsubscribe();
  ASSERT_EQ(seen.size(), 2u * kBound - dropped);
  // What was kept arrived in order: the first flood whole, then the start
  // of the second.
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], static_cast<int32_t>(i % kBound)) << i;
}

TEST(RemoteClientEvents, TheDispatcherQueueIsBoundedByBytesToo) {
  // Few events, each large: the count bound never comes near.
  constexpr int kEvents = 100;
  constexpr int kPadding = 64 * 1024;
  // The byte bound defaults to 64 MiB and is lowered here to 1 MiB. With 100 events of 64 KiB
  // padding, at most 1 MiB / 64 KiB = 16 fit in the queue, plus the one the dispatcher holds: 17.
  // Every other event is dropped, and kept plus dropped equals 100.
  constexpr uint64_t kBytes = 1 << 20;
  Peer peer(Peer::Defaults());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer, [](TCustomRemoteClient& r) {
    EXPECT_EQ(r.MaxQueuedEventBytes(), 64ull << 20);
    r.SetMaxQueuedEventBytes(kBytes);
  });
  ASSERT_TRUE(remote->Connected());
  HeldSubscriber subscriber(remote.get(), 80);
  ASSERT_EQ(remote->Client()->ExecuteRequest(
                0, hvpeer::kPushEvents, Params({Variant(kEvents), Variant(80), Variant(kPadding)}),
                NewPacket()),
            0);
  const size_t dropped = remote->DroppedEvents();
  const std::vector<int32_t> seen = subscriber.ReleaseAndUnsubscribe();
  // The queue held at most a megabyte of them (plus the one the dispatcher
  // had taken when it stopped); the rest was dropped and counted.
  EXPECT_LE(seen.size(), kBytes / kPadding + 1);
  EXPECT_EQ(seen.size() + dropped, static_cast<size_t>(kEvents));
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int32_t>(i)) << i;
  // Every queued event gave its bytes back once handled.
  EXPECT_EQ(remote->QueuedEventBytes(), 0u);
}

TEST(RemoteClientEvents, BroadcastReachesAnotherConnection) {
  RefPtr<TCustomRemoteClient> listener = NewRemote(SharedPeerPort());
  RefPtr<TCustomRemoteClient> sender = NewRemote(SharedPeerPort());
  listener->Open();
  sender->Open();
  std::atomic<int> got{0};
  // The listener subscribes to class 4242. The ServerInformation round trip ensures the server has
  // heard the subscription before the sender broadcasts. Exactly one matching event must then
  // arrive, within about 5 s.
  RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
      listener.get(), 4242,
      [&](TCustomRemoteClient*, int32_t, const PacketPtr& data) {
        if (data->GetAsStr() == "hello all") ++got;
      },
      false);
  // The server hears the subscription before this answer; only then do
  // broadcasts of the class reach the listener.
  ASSERT_NE(listener->ServerInformation(), nullptr);
  EXPECT_EQ(sender->Broadcast(4242, Params({Variant("hello all")})), 0);
  for (int i = 0; i < 500 && got == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got.load(), 1);
}

TEST(RemoteClientLogin, TokenKeptAndHeldTokenNeedsNoRequest) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  remote->Open();
  std::string token;
  // Login stores the token it returns. Authenticating with the token already held sends no
  // request, as the peer's log shows. A token handed in is sent once, and a failed login clears
  // the held token.
  EXPECT_EQ(remote->Login("admin", "secret", token), 0);
  EXPECT_EQ(remote->Token(), token);
  EXPECT_EQ(remote->Authenticate(token), 0);
  EXPECT_TRUE(peer.LinesWith("request 4103").empty());
  // A token handed in is presented even when one is held.
  remote->HandInToken(token);
  EXPECT_EQ(remote->Authenticate(token), 0);
  EXPECT_EQ(peer.LinesWith("request 4103").size(), 1u);
  EXPECT_NE(remote->Login("admin", "wrong", token), 0);
  EXPECT_EQ(remote->Token(), "");
}

TEST(RemoteClientPlugin, ReachedThroughTheSubServerWithTheParentsToken) {
  Peer peer;
  RefPtr<TCustomRemoteClient> parent = NewRemote(peer.port());
  parent->Open();
  std::string token;
  ASSERT_EQ(parent->Login("admin", "secret", token), 0);
  // The plug-in client is reached through its parent's connection. The peer logs the sub-server
  // under the name upper-cased from "demo" and accepts the parent's token. Releasing the last
  // reference to the parent makes its weak reference fail, so the plug-in client holds no strong
  // reference to it.
  RefPtr<TPluginClient> plugin(new TPluginClient(parent, "demo", 1000));
  plugin->Open();
  ASSERT_TRUE(plugin->Connected());
  EXPECT_TRUE(plugin->Ready());
  EXPECT_EQ(peer.LinesWith("sub-server \"CLIENTPLUGIN:DEMO\"").size(), 1u);
  EXPECT_EQ(peer.LinesWith("token accepted").size(), 1u);
  EXPECT_EQ(Info(*plugin), 0);
  // A parent keeps its plug-in clients; the plug-in must not keep it.
  RemoteClientWeakRef parent_link = parent->WeakRef();
  parent = nullptr;
  EXPECT_FALSE(parent_link.Lock());
}

TEST(RemoteClientMainThread, SynchronizedProceduresRunOnTheMainThread) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  ASSERT_TRUE(IsMainThread());
  bool here = false;
  // Called on the main thread, ClientSynchronize runs the procedure at once. Called from a worker,
  // it is queued and runs only when the main thread calls CheckSynchronize, polled here up to 500
  // times.
  remote->ClientSynchronize([&] { here = true; });
  EXPECT_TRUE(here);
  std::atomic<uint32_t> ran_on{0};
  std::thread worker([&] { remote->ClientSynchronize([&] { ran_on = CurrentThreadId(); }); });
  worker.join();
  for (int i = 0; i < 500 && ran_on == 0; ++i) CheckSynchronize(10);
  EXPECT_EQ(ran_on.load(), CurrentThreadId());
}

TEST(RemoteClientKeepAlive, EventOnTheApplicationTimer) {
  // The global timers are started before the client exists and stopped only after the inner scope
  // has destroyed it.
  InitGlobalTimers();
  {
    RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
    remote->Open();
    EXPECT_EQ(Info(*remote), 0);
  }
  DoneGlobalTimers();
}

}  // namespace
}  // namespace vt::testing
