// The life of a client's connections: what the manager's dispatch, a close,
// a request, the keep-alive and a disconnect procedure may do to a
// connection that is starting, that was replaced, or whose client a handler
// lets go of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "client/custom_client.h"
#include "client/remote_client.h"
#include "common/lib/main_thread.h"
#include "common/lib/sync_objs.h"
#include "tests/client/client_fixture.h"
#include "tests/client/slow_start_proxy.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `done` for up to 20 s (a hang detector, not a timing).
bool Eventually(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class CountedClient : public TCustomClient {
 public:
  CountedClient(ClientMessageChannelPtr channel, std::atomic<bool>& gone)
      : TCustomClient(std::move(channel)), gone_(gone) {}
  ~CountedClient() override { gone_ = true; }

 private:
  std::atomic<bool>& gone_;
};

// A handler on the manager's thread holds the last reference and lets go of
// it: the client goes right there, and nothing afterwards may touch it
// (AddressSanitizer reports it when something does).
TEST(ConnectionLife, HandlerDroppingTheLastReferenceEndsTheClientCleanly) {
  for (const bool by_event : {true, false}) {
    SCOPED_TRACE(by_event ? "event handler" : "disconnect handler");
    std::atomic<bool> gone{false};
    RefPtr<TCustomClient> client(new CountedClient(NewTcpClientChannel(), gone));
    client->SetRemoteHost("127.0.0.1");
    client->SetRemotePort(SharedPeerPort());
    client->SetHelloStr(kHello);
    client->Open();
    ASSERT_TRUE(client->Connected());
    // The handler's copy becomes the last one once the test has let go.
    auto last = std::make_shared<RefPtr<TCustomClient>>(client);
    RefPtr<TXLightweightEvent> test_let_go(new TXLightweightEvent(false, 0));
    auto drop = [last, test_let_go] {
      test_let_go->WaitFor(20000);
      *last = nullptr;
    };
    if (by_event) {
      client->SetOnEventReceived([drop](TCustomClient&, const PacketPtr&) { drop(); });
      EXPECT_EQ(client->DoRequest(hvpeer::kPushEvents, Params({Variant(1), Variant(77)}), nullptr),
                0);
    } else {
      client->SetOnDisconnect([drop](TCustomClient&, uint64_t) -> std::function<void()> {
        drop();
        return nullptr;
      });
      EXPECT_EQ(client->DoRequest(hvpeer::kDrop, Params({Variant(0)}), nullptr), 0);
    }
    client = nullptr;
    test_let_go->SetEvent();
    EXPECT_TRUE(Eventually([&] { return gone.load(); }));
  }
}

// A request and the keep-alive from another thread while the open's hello
// waits for its answer: neither touches the starting connection; the
// request waits and then runs on the open one, the keep-alive sends nothing.
TEST(ConnectionLife, RequestsDuringTheStartLeaveItAlone) {
  hvpeer::PeerSettings settings = Peer::Defaults();
  Peer peer(settings);
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "request");
    SlowStartProxy proxy(peer.port());
    RefPtr<TCustomClient> client = NewClient(proxy.port());
    std::future<void> opened = std::async(std::launch::async, [client] { client->Open(); });
    ASSERT_TRUE(proxy.WaitHelloSent());
    EXPECT_FALSE(client->Connected());
    std::future<int32_t> request;
    if (keep_alive) {
      // Long idle by its tick count: it would send at once on an open one.
      client->KeepConnectionAlive();
    } else {
      request = std::async(std::launch::async, [client] {
        return client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket());
      });
      // Still waiting for the start, not failed.
      EXPECT_EQ(request.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    }
    proxy.Release();
    EXPECT_NO_THROW(opened.get());
    EXPECT_TRUE(client->Connected());
    if (!keep_alive) EXPECT_EQ(request.get(), 0);
    EXPECT_EQ(client->DoRequest(hvpeer::kConnectionId, nullptr, NewPacket()), 0);
    client->Close();
  }
  EXPECT_TRUE(peer.LinesWith("request 4113 id ").size() == 2u)
      << "the keep-alive sent into the starting connection";
}

// A request woken by the close of its connection, after which the client
// opened anew: what it closes is its own connection, not the new one.
TEST(ConnectionLife, AnEarlierRequestNeverClosesTheNextConnection) {
  Peer peer;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  const uint64_t first = client->Generation();
  std::future<int32_t> held = std::async(std::launch::async, [client] {
    return client->DoRequest(hvpeer::kHold, nullptr, NewPacket());
  });
  // Its frame is out: the server has it.
  ASSERT_TRUE(Eventually([&] { return !peer.LinesWith("held without an answer").empty(); }));
  client->Close();
  client->Open();
  EXPECT_EQ(held.get(), kCcNotConnected);
  EXPECT_GT(client->Generation(), first);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
}

// The disconnect procedure of a drop runs queued on the main thread; when
// the remote client has connected again meanwhile, it neither closes the new
// connection nor reports a disconnect.
TEST(ConnectionLife, AStaleDisconnectProcedureLeavesTheNewConnection) {
  RefPtr<TCustomRemoteClient> remote(
      new TCustomRemoteClient("127.0.0.1", SharedPeerPort(), kHello));
  std::atomic<int> connects{0}, disconnects{0};
  remote->SetOnConnected([&] { ++connects; });
  remote->SetOnDisconnected([&] { ++disconnects; });
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  while (CheckSynchronize(0)) {
  }
  const size_t queued = PendingMainThreadCalls();
  EXPECT_EQ(remote->Client()->DoRequest(hvpeer::kDrop, Params({Variant(0)}), nullptr), 0);
  ASSERT_TRUE(Eventually([&] { return PendingMainThreadCalls() > queued; }));
  remote->Open(true);
  ASSERT_TRUE(remote->Connected());
  while (CheckSynchronize(0)) {
  }
  EXPECT_TRUE(remote->Connected());
  EXPECT_EQ(connects.load(), 2);
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_EQ(remote->Client()->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  remote->Close(true);
}

// The procedure of the connection that is still the client's own closes
// and reports, once.
TEST(ConnectionLife, TheDisconnectProcedureOfTheCurrentConnectionReportsOnce) {
  RefPtr<TCustomRemoteClient> remote(
      new TCustomRemoteClient("127.0.0.1", SharedPeerPort(), kHello));
  std::atomic<int> disconnects{0};
  remote->SetOnDisconnected([&] { ++disconnects; });
  remote->SetAutoReconnect(false);
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  EXPECT_EQ(remote->Client()->DoRequest(hvpeer::kDrop, Params({Variant(0)}), nullptr), 0);
  ASSERT_TRUE(Eventually([&] {
    CheckSynchronize(0);
    return disconnects.load() > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (CheckSynchronize(0)) {
  }
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_FALSE(remote->Connected());
  remote->Close(true);
}

// A channel that fails to open reports its error through the callback and
// returns; the open raises it afterwards when nobody handles errors.
TEST(ConnectionLife, ChannelErrorsRaiseFromTheOpenNotFromTheCallback) {
  std::string refused;
  {
    Peer gone;
    refused = gone.port();
  }
  RefPtr<TCustomClient> client = NewClient(refused);
  try {
    client->Open();
    FAIL() << "no exception";
  } catch (const EClientError& e) {
    EXPECT_NE(e.CC(), 0);
    EXPECT_NE(std::string(e.what()).find("Communication error"), std::string::npos);
  }
  EXPECT_FALSE(client->Connected());
  std::atomic<int> reported{0};
  client->SetOnError([&](TCustomClient&, int code) {
    if (code != 0) ++reported;
    throw Exception("a handler that throws is contained");
  });
  EXPECT_NO_THROW(client->Open());
  EXPECT_GT(reported.load(), 0);
  EXPECT_FALSE(client->Connected());
}

// Every text of the remote client read and written from many threads at
// once (ThreadSanitizer reports a race on any of them).
TEST(ConnectionLife, TextsReadAndWrittenFromManyThreads) {
  RefPtr<TCustomRemoteClient> remote(
      new TCustomRemoteClient("127.0.0.1", SharedPeerPort(), kHello));
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  std::atomic<bool> stop{false};
  std::thread tokens([&] {
    for (int i = 0; !stop; ++i) {
      std::string token;
      remote->Login("admin", i % 2 ? "secret" : "wrong", token);
      remote->HandInToken(i % 3 ? "held" : "");
    }
  });
  std::thread readers([&] {
    while (!stop) {
      (void)remote->Token();
      (void)remote->ChannelKind();
      (void)remote->Client()->RemoteHost();
    }
  });
  for (int i = 0; i < 50; ++i) {
    remote->SetRemoteAddress("127.0.0.1", SharedPeerPort());
    remote->Client()->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket());
  }
  stop = true;
  tokens.join();
  readers.join();
  remote->Close(true);
}

}  // namespace
}  // namespace vt::testing
