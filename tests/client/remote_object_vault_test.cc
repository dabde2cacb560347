// The turns of a romAsyncBlocking proxy: one request in hand at a time,
// handed on by running or dropping it, or taken back by Cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/remote_object.h"
#include "tests/client/client_fixture.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

RefPtr<TCustomRemoteObj> OpenVaultProxy(RefPtr<TCustomRemoteClient>& remote, int32_t class_id) {
  remote =
      RefPtr<TCustomRemoteClient>(new TCustomRemoteClient("127.0.0.1", SharedPeerPort(), kHello));
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  RefPtr<TCustomRemoteObj> proxy(new TCustomRemoteObj(remote, class_id, false, romAsyncBlocking));
  proxy->Create();
  EXPECT_GT(proxy->CurrentHandle(), 0);
  return proxy;
}

// A caller on another thread that asks for the proxy's next request and
// runs it.
std::future<int32_t> NextCaller(const RefPtr<TCustomRemoteObj>& proxy) {
  return std::async(std::launch::async, [proxy] { return proxy->Request(9)->AsInteger(-5); });
}

TEST(RemoteObjectVault, CancelHandsTheTurnOnAndAStaleRequestCannotEndTheNextOne) {
  RefPtr<TCustomRemoteClient> remote;
  RefPtr<TCustomRemoteObj> proxy = OpenVaultProxy(remote, 41);
  const int32_t handle = proxy->CurrentHandle();

  RefPtr<IRemoteRequest> held = proxy->Request(9);
  std::future<int32_t> waiting = NextCaller(proxy);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  proxy->Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), handle);

  // The cancelled request, dropped later, leaves the turn of the request
  // now in hand alone.
  RefPtr<IRemoteRequest> current = proxy->Request(9);
  held = nullptr;
  std::future<int32_t> third = NextCaller(proxy);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(current->AsInteger(-5), handle);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third.get(), handle);
}

TEST(RemoteObjectVault, ClosingTheConnectionCancels) {
  RefPtr<TCustomRemoteClient> remote;
  RefPtr<TCustomRemoteObj> proxy = OpenVaultProxy(remote, 42);
  RefPtr<IRemoteRequest> held = proxy->Request(9);
  remote->Close();
  remote->Open(true);
  ASSERT_TRUE(remote->Connected());
  std::future<int32_t> next = NextCaller(proxy);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), proxy->CurrentHandle());
}

}  // namespace
}  // namespace vt::testing
