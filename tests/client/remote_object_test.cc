/*
 * Tests TCustomRemoteObj proxies against a local test peer: creating the server object at once, at
 * the next connect or on demand, sending plain and asynchronous requests to it, and ending or
 * rebuilding it when the connection closes, the proxy is freed or the server restarts. A proxy
 * keeps a handle that is 0 while no server object exists and positive once one does. The client
 * rebuilds its proxies and its event subscriptions in one batch when it connects again. Result
 * conversion and the IHalvoraServer profile are checked too, and RestartablePeer gives a server
 * that stops and starts again on one port.
 */
#include "client/remote_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/client_events.h"
#include "server_client/halvora_interfaces.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

RefPtr<TCustomRemoteClient> NewRemote(const std::string& port) {
  return RefPtr<TCustomRemoteClient>(new TCustomRemoteClient("127.0.0.1", port, kHello));
}

// Builds a proxy without calling Create, so its handle starts at 0; the mode is blocking unless a
// caller passes another.
RefPtr<TCustomRemoteObj> NewProxy(const RefPtr<TCustomRemoteClient>& remote, int32_t class_id,
                                  TRemoteObjectRequestMode mode = romBlocking) {
  return RefPtr<TCustomRemoteObj>(new TCustomRemoteObj(remote, class_id, false, mode));
}

// A null client is refused in the constructor with this exact message, before any proxy exists.
TEST(RemoteObjectCreation, MissingClientIsRefused) {
  try {
    NewProxy(RefPtr<TCustomRemoteClient>(), 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error - NIL client passed to remote object");
  }
}

// Create while disconnected only keeps its parameters: no handle and no request reach the peer
// until Open connects, and then OnObjectCreated runs once with code 0.
TEST(RemoteObjectCreation, CreatedWhileDisconnectedComesWithTheNextConnect) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, 33);
  int created = 0;
  proxy->SetOnObjectCreated([&](TCustomRemoteObj&, int32_t cc) {
    EXPECT_EQ(cc, 0);
    ++created;
  });
  proxy->Create(Params({Variant("kept")}));
  EXPECT_EQ(proxy->CurrentHandle(), 0);
  EXPECT_TRUE(peer.LinesWith("request 4098").empty());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  EXPECT_GT(proxy->CurrentHandle(), 0);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(peer.LinesWith("object of class 33").size(), 1u);
  // Requests reach the server object.
  RefPtr<IRemoteRequest> request = proxy->Request(9);
  // The peer answers request code 9 with the object's handle, so AsInteger returns it; -5 can
  // never equal a positive handle.
  EXPECT_EQ(request->AsInteger(-5), proxy->CurrentHandle());
  // Closing the connection forgets the handle and says so once.
  int disconnected = 0;
  proxy->SetOnObjectDisconnected([&](TCustomRemoteObj&) { ++disconnected; });
  remote->Close();
  EXPECT_EQ(proxy->CurrentHandle(), 0);
  EXPECT_EQ(disconnected, 1);
  // Freeing it while connected closes the server object.
  remote->Open();
  const int32_t handle = proxy->CurrentHandle();
  ASSERT_GT(handle, 0);
  // Releasing the last reference while connected sends the close for that handle, which the peer
  // logs once.
  proxy = nullptr;
  EXPECT_EQ(peer.LinesWith("object " + std::to_string(handle) + " closed").size(), 1u);
}

// In rorOnDemand mode nothing is created up front: CurrentHandle stays 0, and the first Handle()
// call creates the object and returns its positive handle.
TEST(RemoteObjectCreation, OnDemandCreatedByTheFirstHandleRequest) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  remote->Open();
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, 34);
  proxy->SetReconnectMode(rorOnDemand);
  EXPECT_EQ(proxy->CurrentHandle(), 0);
  EXPECT_GT(proxy->Handle(), 0);
  EXPECT_EQ(peer.LinesWith("object of class 34").size(), 1u);
}

// Connected but never created, an ordinary request throws, naming the class with its id in hex
// (0x2A shows as 2a); the close request is built anyway with code -1, and its Execute returns
// false.
TEST(RemoteObjectRequests, WithoutServerObjectWhileConnected) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  remote->Open();
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, 0x2A);
  try {
    proxy->Request(7);
    FAIL() << "no exception";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Remote object not created - class:TCustomRemoteObj (2a).");
  }
  // The close request instead fails when it runs, without sending.
  RefPtr<IRemoteRequest> close = proxy->Request(kRqObjClose);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->Code(), -1);
  EXPECT_FALSE(close->Execute());
}

// romAsyncBlocking refuses AsyncRequest outright. Each temporary request below is released at the
// end of its statement, handing the turn to the next, so both get the handle.
TEST(RemoteObjectRequests, AsyncRequestsRefusedInAsyncBlockingMode) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  remote->Open();
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, 35, romAsyncBlocking);
  proxy->Create();
  ASSERT_GT(proxy->CurrentHandle(), 0);
  try {
    proxy->AsyncRequest(3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Async requests are not allowed in the current calling mode.");
  }
  // Its ordinary requests take turns.
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), proxy->CurrentHandle());
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), proxy->CurrentHandle());
}

// Failure depends on the connection: while disconnected, Create returns quietly with handle 0 and
// retries at the next connect; while connected with server exceptions off, the peer's refusal
// becomes an EClientException carrying the class id in hex and the error code.
TEST(RemoteObjectCreation, RefusedWhileConnectedRaisesQuietWhileNot) {
  RefPtr<TCustomRemoteClient> idle = NewRemote(SharedPeerPort());
  idle->SetAutoReconnect(false);
  RefPtr<TCustomRemoteObj> waiting = NewProxy(idle, hvpeer::kRefusedClass);
  // Not connected: nothing to report, the next connect tries again.
  waiting->Create();
  EXPECT_EQ(waiting->CurrentHandle(), 0);

  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  remote->Client()->SetServerExceptions(false);
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, hvpeer::kRefusedClass);
  try {
    proxy->Create();
    FAIL() << "no exception";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Can't create remote object TCustomRemoteObj (7fffffff). Error -32768");
  }
  EXPECT_EQ(proxy->CurrentHandle(), 0);
}

// A finished async request has CC 0, the reply text and the job's log, and releasing it drops the
// proxy's count to 0. Two running requests each get their own executor handle; freeing the proxy
// terminates both, logs the debug line twice and closes both executors on the peer.
TEST(RemoteObjectAsync, RunsToTheEndAndFreeingTheOwnerDetachesRunningRequests) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  remote->Open();
  RefPtr<TCustomRemoteObj> proxy = NewProxy(remote, 36);
  proxy->Create();
  ASSERT_GT(proxy->CurrentHandle(), 0);

  RefPtr<IAsyncRemoteRequest> done = proxy->AsyncRequest(9);
  ASSERT_TRUE(done->Execute());
  EXPECT_TRUE(done->Finished());
  EXPECT_EQ(done->CC(), 0);
  ASSERT_NE(done->GetReply(), nullptr);
  EXPECT_EQ(done->GetReply()->GetAsStr(), "result");
  EXPECT_EQ(done->Log(), (std::vector<std::string>{"job started", "job finished"}));
  done = nullptr;
  EXPECT_EQ(proxy->AsyncRequestCount(), 0u);

  DebugLines debug;
  RefPtr<IAsyncRemoteRequest> a = proxy->AsyncRequest(10);
  RefPtr<IAsyncRemoteRequest> b = proxy->AsyncRequest(11);
  ASSERT_TRUE(a->Execute());
  ASSERT_TRUE(b->Execute());
  const int32_t executor_a = a->GetAsyncHandle(), executor_b = b->GetAsyncHandle();
  ASSERT_GT(executor_a, 0);
  ASSERT_NE(executor_a, executor_b);
  EXPECT_EQ(proxy->AsyncRequestCount(), 2u);
  proxy = nullptr;
  EXPECT_EQ(
      debug.With("==============> AsynRequest Terminated <========= Owner Object Freed =======>")
          .size(),
      2u);
  EXPECT_EQ(peer.LinesWith("object " + std::to_string(executor_a) + " closed").size(), 1u);
  EXPECT_EQ(peer.LinesWith("object " + std::to_string(executor_b) + " closed").size(), 1u);
  // Orphans end quietly; nothing is sent for them any more.
  EXPECT_TRUE(a->Finished());
  // Dropping the orphans afterwards must add no line to the peer log.
  const size_t lines = peer.Lines().size();
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(peer.Lines().size(), lines);
}

// With the third constructor argument true, events are enabled and completion arrives on another
// thread; each wait polls up to 1000 times every 5 ms, and the log line shows the job was ended by
// an event.
TEST(RemoteObjectAsync, CompletionByEventReachesTheRequestAndTheHandler) {
  RefPtr<TCustomRemoteClient> remote = NewRemote(SharedPeerPort());
  remote->Open();
  RefPtr<TCustomRemoteObj> proxy(new TCustomRemoteObj(remote, 37, true));
  ASSERT_TRUE(proxy->EventsEnabled());
  proxy->Create();
  std::atomic<int> finished{0};
  proxy->SetOnRequestFinished([&](IAsyncRemoteRequest* request) {
    if (request->CC() == 0 && request->GetReply()) ++finished;
  });
  RefPtr<IAsyncRemoteRequest> request = proxy->AsyncRequest(12);
  ASSERT_TRUE(request->Execute());
  for (int i = 0; i < 1000 && !request->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(request->Finished());
  for (int i = 0; i < 1000 && finished == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(request->CC(), 0);
  EXPECT_EQ(request->GetReply()->GetAsStr(), "result");
  const std::vector<std::string> log = request->Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "job finished by event"), log.end());
}

// The local port read as a flag: a Boolean made from an integer result.
class PortAsFlag : public RemoteInterface {
 public:
  // Reuses IHalvoraServer's guid under another name, so the peer runs GetLocalServerPort while
  // this side reads its integer as a Boolean: 12009 gives true and 0 gives false.
  static constexpr RemoteInterfaceId kId{"PortAsFlag", IHalvoraServer::kId.guid};
  using RemoteInterface::RemoteInterface;
  bool GetLocalServerPort() { return Call<bool>("GetLocalServerPort"); }
};

// Each port value runs against its own peer, checking the Boolean reading against the integer one
// along with the user, install path and version the peer reports.
TEST(RemoteInterfaceResults, BooleanFromAnIntegerAndTheServersProfile) {
  for (int32_t port : {12009, 0}) {
    hvpeer::PeerSettings settings = Peer::Defaults();
    settings.local_server_port = port;
    Peer peer(settings);
    RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
    remote->Open();
    EXPECT_EQ(remote->Get<PortAsFlag>()->GetLocalServerPort(), port != 0) << port;
    RefPtr<IHalvoraServer> server = remote->Get<IHalvoraServer>();
    EXPECT_EQ(server->GetLocalServerPort(), port);
    EXPECT_TRUE(server->GetIsMonitoringEnabled());
    PacketPtr user = server->GetCurrentUserInfo();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetPropValue("Name").ToString(), "admin");
    EXPECT_EQ(user->GetPropValue("FullName").ToString(), "Administrator");
    EXPECT_EQ(user->GetPropValue("AccessProfile").ToInt32(), 1);
    EXPECT_EQ(user->GetPropValue("orgId").ToInt32(), 0);
    EXPECT_EQ(server->GetHalvoraInstallPath(), settings.install_path);
    ASSERT_NE(server->GetServerSystemVersion(), nullptr);
    EXPECT_EQ(server->GetServerSystemVersion()->GetPropValue("Version").ToString(), "15.0.0.0");
  }
}

// A server that can stop and start again on the same port.
class RestartablePeer {
 public:
  // Start(0) lets the server choose a free port, which port_ keeps so Restart can bind the same
  // one.
  RestartablePeer() { Start(0); }
  ~RestartablePeer() { server_->Stop(); }
  // The old server is stopped and freed before the new one binds the port; the log is cleared
  // under the same lock the line callback takes.
  void Restart() {
    server_->Stop();
    server_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
    Start(port_);
  }
  std::string port() const { return std::to_string(port_); }
  // Counts log lines containing text; each match adds the bool's value of 1.
  size_t CountWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  // ASSERT_TRUE in a void function only returns from Start, so a failed start leaves port_
  // unchanged and the test goes on.
  void Start(int32_t port) {
    hvpeer::PeerSettings settings = Peer::Defaults();
    settings.port = port;
    // The callback can run on the server's threads, so each append is guarded by mu_.
    server_ = std::make_unique<hvpeer::PeerServer>(settings, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
    const std::string error = server_->Start();
    ASSERT_TRUE(error.empty()) << error;
    port_ = server_->port();
  }
  std::unique_ptr<hvpeer::PeerServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  int32_t port_ = 0;
};

// After the restart the client notices the drop and, on reopening, rebuilds both proxies and the
// event manager in a single batch. Restart cleared the log, so one subscribe line means the
// subscription was sent again to the new server.
TEST(RemoteObjectReconnect, ServerRestartRecreatesObjectsInOneBatchAndRenewsSubscriptions) {
  using namespace std::chrono_literals;
  RestartablePeer peer;
  RefPtr<TCustomRemoteClient> remote = NewRemote(peer.port());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  RefPtr<TCustomRemoteObj> a = NewProxy(remote, 71), b = NewProxy(remote, 72);
  a->Create();
  b->Create();
  std::atomic<int> events{0};
  RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
      remote.get(), 73, [&](TCustomRemoteClient*, int32_t, const PacketPtr&) { ++events; }, false);
  // The server answers in order: after this answer the subscription is in.
  ASSERT_NE(remote->ServerInformation(), nullptr);
  ASSERT_EQ(peer.CountWith("subscribe class 73"), 1u);

  peer.Restart();
  // Polls up to 500 times every 10 ms for the client to see the connection drop.
  for (int i = 0; i < 500 && remote->Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(remote->Connected());
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  // Both proxies and the event manager, in one request.
  EXPECT_EQ(peer.CountWith("request 32770"), 1u);
  EXPECT_EQ(peer.CountWith("3 objects created"), 1u);
  EXPECT_EQ(peer.CountWith("request 4098"), 0u);
  EXPECT_GT(a->CurrentHandle(), 0);
  EXPECT_GT(b->CurrentHandle(), 0);
  EXPECT_NE(a->CurrentHandle(), b->CurrentHandle());
  PacketPtr reply = NewPacket();
  // Asks the peer to push 2 events of class 73; the reply holds the count pushed, and the handler
  // must then see both.
  ASSERT_EQ(remote->Client()->ExecuteRequest(0, hvpeer::kPushSubscribedEvents,
                                             Params({Variant(2), Variant(73)}), reply),
            0);
  EXPECT_EQ(peer.CountWith("subscribe class 73"), 1u);
  EXPECT_EQ(reply->GetAsInt(), 2);
  for (int i = 0; i < 500 && events < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events.load(), 2);
  subscriber->Unsubscribe();
}

}  // namespace
}  // namespace vt::testing
