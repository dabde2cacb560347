// The turns of a romAsyncBlocking proxy: one request in hand at a time,
// handed on by running or dropping it, or taken back by Cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "client/remote_object.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

RefPtr<TCustomRemoteObj> OpenVaultProxy(RefPtr<TCustomRemoteClient>& remote, int32_t class_id,
                                        const std::string& port = SharedPeerPort()) {
  remote = RefPtr<TCustomRemoteClient>(new TCustomRemoteClient("127.0.0.1", port, kHello));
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

const std::string kExecutorMade = "object of class " + std::to_string(kAsyncExecutorClass) + " -> ";

// The executors the peer made, by handle, in order.
std::vector<int> Executors(Peer& peer) {
  std::vector<int> out;
  for (const std::string& line : peer.LinesWith(kExecutorMade))
    out.push_back(std::stoi(line.substr(line.find(kExecutorMade) + kExecutorMade.size())));
  return out;
}

TEST(RemoteObjectVault, RequestsRunAsJobsOfOneExecutorThatEndByEvent) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote;
  RefPtr<TCustomRemoteObj> proxy = OpenVaultProxy(remote, 43, peer.port());
  ASSERT_TRUE(proxy->EventsEnabled());
  const int32_t handle = proxy->CurrentHandle();
  std::atomic<int> finished{0};
  proxy->SetOnRequestFinished([&](IAsyncRemoteRequest* request) {
    if (request->CC() == 0) ++finished;
  });

  RefPtr<IRemoteRequest> first = proxy->Request(9);
  ASSERT_TRUE(first->Execute({Variant("a"), Variant(int32_t{5})}));
  // The object's answer, carried back as the job's result.
  PacketPtr reply = first->GetReply();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetAsInt(), handle);
  EXPECT_EQ(reply->GetAsStr(), "a");
  EXPECT_EQ(reply->GetAsInt(), 5);
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), handle);
  EXPECT_EQ(finished.load(), 2);
  // One executor for both jobs, started twice and never polled: the ends
  // came by event.
  EXPECT_EQ(Executors(peer).size(), 1u);
  EXPECT_EQ(peer.LinesWith(" request 1 -> 0").size(), 2u);
  EXPECT_TRUE(peer.LinesWith(" request 2 -> ").empty());
  EXPECT_EQ(remote->Client()->PendingCount(), 0u);
}

TEST(RemoteObjectVault, AJobsServerExceptionIsRaisedByExecute) {
  RefPtr<TCustomRemoteClient> remote;
  RefPtr<TCustomRemoteObj> proxy = OpenVaultProxy(remote, 44);
  RefPtr<IRemoteRequest> failing = proxy->Request(hvpeer::kFailingJob);
  try {
    failing->Execute();
    FAIL() << "no exception";
  } catch (const EServerException& e) {
    EXPECT_EQ(e.ServerClassName(), "EJobFailed");
  }
  // The turn went on.
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), proxy->CurrentHandle());
}

TEST(RemoteObjectVault, ALongJobHoldsTheTurnUntilItEndsOrIsCancelled) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote;
  RefPtr<TCustomRemoteObj> proxy = OpenVaultProxy(remote, 45, peer.port());
  const int32_t handle = proxy->CurrentHandle();
  std::mutex mu;
  std::vector<int32_t> ended;
  proxy->SetOnRequestFinished([&](IAsyncRemoteRequest* request) {
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(request->Code());
  });
  auto started = [&] { return peer.LinesWith(" request 1 -> 0").size(); };
  auto wait_started = [&](size_t n) {
    for (int i = 0; i < 2000 && started() < n; ++i) std::this_thread::sleep_for(5ms);
    return started() >= n;
  };

  std::future<int32_t> slow = std::async(std::launch::async, [&] {
    RefPtr<IRemoteRequest> r = proxy->Request(hvpeer::kSleep);
    return r->Execute({Variant(int32_t{300})}) ? r->GetReply()->GetAsInt() : -5;
  });
  ASSERT_TRUE(wait_started(1));
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), handle);
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.get(), 300);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ended, (std::vector<int32_t>{static_cast<int32_t>(hvpeer::kSleep), 9}));
  }

  // Cancelled under way: the caller gets false at once, the executor is
  // closed, and the next job runs on a new one.
  std::future<bool> cancelled = std::async(std::launch::async, [&] {
    return proxy->Request(hvpeer::kSleep)->Execute({Variant(int32_t{60000})});
  });
  ASSERT_TRUE(wait_started(3));
  proxy->Cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  ASSERT_EQ(Executors(peer).size(), 1u);
  EXPECT_EQ(peer.LinesWith("object " + std::to_string(Executors(peer)[0]) + " closed").size(), 1u);
  EXPECT_EQ(proxy->Request(9)->AsInteger(-5), handle);
  EXPECT_EQ(Executors(peer).size(), 2u);
}

}  // namespace
}  // namespace vt::testing
