// The runtime's hold on the clients: no client opens, and no client thread
// starts, unless a runtime runs; clients open when it ends fail cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/client_runtime.h"
#include "client/custom_client.h"
#include "common/lib/thread_reaper.h"
#include "platform/scope_exit.h"
#include "tests/client/client_fixture.h"
#include "tests/client/runtime_environment.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

// Open's failure text, or "" when it opened.
std::string OpenFailure(TCustomClient& client) {
  try {
    client.Open();
  } catch (const EClientException& e) {
    return e.what();
  }
  return "";
}

TEST(ClientRuntime, OpenWithoutAManagerFailsBeforeTouchingTheNetwork) {
  // Both ways a runtime stops serving: it has ended, or its manager was
  // ended ahead of it (the client's FInalize).
  struct Case {
    const char* name;
    void (*end)();
  };
  const Case cases[] = {
      {"runtime ended", [] { EndTestRuntime(); }},
      {"FInalize", [] { TCustomClient::FInalize(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    // The manager is running before the end, so that its end is seen.
    RefPtr<TCustomClient> before = OpenClient(peer.port());
    ASSERT_NE(ClientConnectionManager::Instance(), nullptr);
    c.end();
    ScopeExit restart([] {
      EndTestRuntime();
      StartTestRuntime();
    });
    const int threads = RunningFrameworkThreads();
    const size_t connections = peer.LinesWith("connected from").size();
    for (int attempt = 0; attempt < 2; ++attempt) {
      RefPtr<TCustomClient> client = NewClient(peer.port());
      EXPECT_EQ(OpenFailure(*client), kNoClientRuntime);
      EXPECT_FALSE(client->Connected());
    }
    // No manager started again for the refused opens, no socket opened.
    EXPECT_EQ(ClientConnectionManager::Instance(), nullptr);
    EXPECT_EQ(RunningFrameworkThreads(), threads);
    EXPECT_EQ(peer.LinesWith("connected from").size(), connections);
    // The client opened before is still closed and released cleanly.
    before->Close();
    EXPECT_FALSE(before->Connected());
  }
  // The next runtime serves again.
  EXPECT_TRUE(OpenClient(SharedPeerPort())->Connected());
}

TEST(ClientRuntime, AClientOpenWhenTheRuntimeEndsFailsInsteadOfWaitingForIt) {
  Peer peer;
  EndTestRuntime();
  ScopeExit restart([] { StartTestRuntime(); });
  RefPtr<TCustomClient> client;
  {
    ClientRuntime runtime(ClientRuntime::Scope::kManagerOnly);
    client = OpenClient(peer.port());
    EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  }
  EXPECT_FALSE(ClientRuntime::Running());
  // The runtime's end closed the connection: a request fails at once
  // instead of waiting for an answer nobody would read.
  client->SetTimeOut(5000);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), kCcNotConnected);
  EXPECT_EQ(OpenFailure(*client), kNoClientRuntime);
  client->Close();
  client = nullptr;
}

TEST(ClientRuntime, ARequestWaitingWhenTheRuntimeEndsEndsWithIt) {
  constexpr int32_t kHeldClass = 77;
  hvpeer::PeerSettings settings = Peer::Defaults();
  settings.unanswered_class = kHeldClass;
  Peer peer(settings);
  EndTestRuntime();
  ScopeExit restart([] { StartTestRuntime(); });
  auto runtime = std::make_unique<ClientRuntime>(ClientRuntime::Scope::kManagerOnly);
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  client->SetTimeOut(60000);
  std::future<int32_t> create = std::async(std::launch::async, [client] {
    int32_t handle = 0;
    return client->ObjCreate(kHeldClass, NewPacket(), handle);
  });
  // Ended once the request is out and waiting: a close racing the send
  // itself is the channel's matter, not the runtime's.
  while (peer.LinesWith("held without an answer").empty()) std::this_thread::yield();
  runtime.reset();
  // A hang detector, far below the request's own time-out: nothing answers,
  // so only the runtime's end can end the wait early.
  ASSERT_EQ(create.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(create.get(), kCcNotConnected);
  EXPECT_FALSE(client->Connected());
}

TEST(ClientRuntime, ASecondRuntimeWhileOneRunsIsRefused) {
  EXPECT_THROW(ClientRuntime second(ClientRuntime::Scope::kManagerOnly), std::logic_error);
  // The refused one took nothing from the running one.
  EXPECT_TRUE(ClientRuntime::Running());
  EXPECT_TRUE(OpenClient(SharedPeerPort())->Connected());
}

TEST(ClientRuntime, OpensRacingItsEndEitherConnectOrAreRefused) {
  Peer peer;
  EndTestRuntime();
  ScopeExit restart([] { StartTestRuntime(); });
  auto runtime = std::make_unique<ClientRuntime>(ClientRuntime::Scope::kManagerOnly);
  constexpr int kThreads = 4;
  std::atomic<int> opened{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Until this thread has been refused once; every refusal after the
      // end is a clean exception, never a crash or a wait.
      for (;;) {
        RefPtr<TCustomClient> client = NewClient(peer.port());
        const std::string failure = OpenFailure(*client);
        if (failure == kNoClientRuntime) return;
        if (!failure.empty()) {
          ++unexpected;
          return;
        }
        // (No request here: a close racing a send in progress is the
        // channel's matter, not the runtime's.)
        if (client->Connected()) ++opened;
        client->Close();
      }
    });
  }
  while (opened.load() < kThreads && unexpected.load() == 0) std::this_thread::yield();
  runtime.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(ClientConnectionManager::Instance(), nullptr);
}

}  // namespace
}  // namespace vt::testing
