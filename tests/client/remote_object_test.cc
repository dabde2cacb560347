#include "client/remote_object.h"

#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

RefPtr<TCustomRemoteClient> NewRemote(const std::string& port) {
  return RefPtr<TCustomRemoteClient>(new TCustomRemoteClient("127.0.0.1", port, kHello));
}

RefPtr<TCustomRemoteObj> NewProxy(const RefPtr<TCustomRemoteClient>& remote, int32_t class_id,
                                  TRemoteObjectRequestMode mode = romBlocking) {
  return RefPtr<TCustomRemoteObj>(new TCustomRemoteObj(remote, class_id, false, mode));
}

TEST(RemoteObjectCreation, MissingClientIsRefused) {
  try {
    NewProxy(RefPtr<TCustomRemoteClient>(), 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error - NIL client passed to remote object");
  }
}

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
  proxy = nullptr;
  EXPECT_EQ(peer.LinesWith("object " + std::to_string(handle) + " closed").size(), 1u);
}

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

}  // namespace
}  // namespace vt::testing
