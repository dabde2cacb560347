// Paths of the request/response client that only an unusual server or a
// long wait reaches: a full request table, answers nobody waits for, the
// keep-alive probe, the digest login and connection info on the wire, the
// sub-server hand-over going wrong, and the event manager's creation and
// unsubscription diagnostics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_events.h"
#include "client/custom_client.h"
#include "client/pending_requests.h"
#include "client/remote_client.h"
#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"
#include "platform/scope_exit.h"
#include "tests/client/client_fixture.h"
#include "tests/client/test_server.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string ExceptionText(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// --- a full request table ---------------------------------------------------------

TEST(PendingRequestTable, FullWhenEveryIdWaitsAndUsableAgainAfterOneLeaves) {
  PendingRequests table;
  int handled = 0;
  auto handler = [&handled](const TClientReply& reply) {
    EXPECT_EQ(reply.CC, kCcNotConnected);
    ++handled;
  };
  uint16_t id = 0;
  for (size_t i = 0; i < PendingRequests::kIds; ++i) table.Add(nullptr, handler, id);
  ASSERT_EQ(table.Count(), PendingRequests::kIds);
  // Every id from 1 to 65535 is taken: the next one must be refused, not
  // searched for for ever.
  EXPECT_EQ(ExceptionText([&] { table.Add(NewPacket(), nullptr, id); }),
            "Too many pending requests");
  EXPECT_EQ(table.Count(), PendingRequests::kIds);

  // One answer frees its id, and the next request gets exactly that one.
  PacketPtr answer = NewPacket();
  answer->Put(Variant(uint16_t{4711}));
  answer->Put(Variant(int32_t{0}));
  answer->Reset();
  answer->GetAsVar();
  answer->GetAsVar();
  int answered_before = handled;
  table.Deliver(4711, kCcNotConnected, answer);
  EXPECT_EQ(handled, answered_before + 1);
  uint16_t reused = 0;
  table.Add(NewPacket(), nullptr, reused);
  EXPECT_EQ(reused, 4711);
  EXPECT_EQ(ExceptionText([&] { table.Add(nullptr, handler, id); }), "Too many pending requests");
  // So does an id its waiter gave up.
  ASSERT_TRUE(table.Remove(300));
  uint16_t given_up = 0;
  table.Add(NewPacket(), handler, given_up);
  EXPECT_EQ(given_up, 300);

  // The drop of the connection ends all of them.
  table.SignalAll(kCcNotConnected);
  EXPECT_EQ(handled, static_cast<int>(PendingRequests::kIds));
  EXPECT_TRUE(table.Remove(reused));
  EXPECT_EQ(table.Count(), 0u);
}

// Counts the replies of asynchronous requests.
class CountingAsync : public InterfacedObject<AsyncClientRequest> {
 public:
  CountingAsync(TClientRequest request, std::atomic<int>& replies, std::atomic<int>& failed)
      : request_(std::move(request)), replies_(replies), failed_(failed) {}
  TClientRequest Request() override { return request_; }
  void Reply(const TClientReply& reply) override {
    ++replies_;
    if (reply.CC != kCcSuccess) ++failed_;
  }
  bool Cancelled() override { return false; }

 private:
  TClientRequest request_;
  std::atomic<int>& replies_;
  std::atomic<int>& failed_;
};

TEST(PendingRequestTable, AClientWithEveryIdWaitingRefusesFurtherRequests) {
  // A server that reads everything and answers nothing.
  TestServer silent([](TestServer::Connection&, const PacketPtr&) { return true; });
  RefPtr<TCustomClient> client = OpenClient(silent.port());
  ASSERT_TRUE(client->Connected());
  std::atomic<int> replies{0}, failed{0};
  for (size_t i = 0; i < PendingRequests::kIds; ++i)
    client->ClientAsyncRequest(RefPtr<AsyncClientRequest>(
        new CountingAsync({hvpeer::kServerInfo, 1, nullptr}, replies, failed)));
  ASSERT_EQ(client->PendingCount(), PendingRequests::kIds);
  EXPECT_EQ(replies.load(), 0);

  // A waiting caller hears of it at once instead of hanging in the id
  // search; an asynchronous one gets its -1.
  EXPECT_EQ(ExceptionText([&] { client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()); }),
            "Too many pending requests");
  client->ClientAsyncRequest(RefPtr<AsyncClientRequest>(
      new CountingAsync({hvpeer::kServerInfo, 1, nullptr}, replies, failed)));
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(failed.load(), 1);
  EXPECT_TRUE(client->Connected());

  client->Close();
  EXPECT_EQ(replies.load(), static_cast<int>(PendingRequests::kIds) + 1);
  EXPECT_EQ(client->PendingCount(), 0u);
}

// --- answers nobody waits for --------------------------------------------------------

constexpr uint32_t kStrayThenAnswer = 65100;

TEST(StrayResponses, DroppedWithTheirIdWhileTheRightAnswerStillArrives) {
  // Before the real answer the server sends one for an id nobody asked
  // for; it also answers a request that wanted no reply.
  std::atomic<uint16_t> stray_id{0};
  TestServer server([&](TestServer::Connection& c, const PacketPtr& request) {
    const uint16_t id = TestServer::IdOf(request);
    if (TestServer::CodeOf(request) == kStrayThenAnswer) {
      const uint16_t stray = static_cast<uint16_t>(id + 1000);
      stray_id = stray;
      c.Answer(stray, 0, {Variant(std::string("not yours"))});
      c.Answer(id, 0, {Variant(std::string("yours"))});
      return true;
    }
    if (TestServer::ReplySizeOf(request) < 0) {
      c.Answer(id, 0, {Variant(std::string("unasked"))});
      return true;
    }
    return false;
  });
  DebugLines debug;
  RefPtr<TCustomClient> client = OpenClient(server.port());
  PacketPtr reply = NewPacket();
  ASSERT_EQ(client->DoRequest(kStrayThenAnswer, nullptr, reply), 0);
  ASSERT_EQ(reply->GetCount(), 1);
  EXPECT_EQ(reply->GetVar(0).ToString(), "yours");
  EXPECT_EQ(debug.With("Response received after timeout? (" + std::to_string(stray_id.load()) + ")")
                .size(),
            1u);

  ASSERT_EQ(client->DoRequest(kStrayThenAnswer + 1, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return server.RequestsOf(kStrayThenAnswer + 1).size() == 1; }));
  const uint16_t unasked = TestServer::IdOf(server.RequestsOf(kStrayThenAnswer + 1)[0]);
  EXPECT_TRUE(WaitFor([&] {
    return debug.With("Response received after timeout? (" + std::to_string(unasked) + ")")
               .size() == 1;
  }));
  // Neither stray answer cost the connection or filled another reply.
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->DoRequest(kStrayThenAnswer, nullptr, reply), 0);
  EXPECT_EQ(reply->GetVar(0).ToString(), "yours");
  EXPECT_EQ(client->PendingCount(), 0u);
}

// --- the keep-alive probe -------------------------------------------------------------

std::atomic<uint32_t> g_ticks{0};
uint32_t FrozenTicks() { return g_ticks.load(); }

TEST(KeepAlive, ProbesOnceAMinuteHasPassedSinceTheLastRequest) {
  // Exactly at the minute, and around it across the counter's wrap.
  struct Case {
    const char* name;
    uint32_t last_request;
    uint32_t quiet_after, probe_after;
  } cases[] = {{"plain", 1000000, 59999, 60000},
               {"across the wrap", 0xFFFFFFFFu - 1000, 59000, 61000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    RefPtr<TCustomClient> client = OpenClient(peer.port());
    const TickSource previous = SetTickSource(&FrozenTicks);
    ScopeExit restore([previous] { SetTickSource(previous); });
    g_ticks = c.last_request;
    ASSERT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    g_ticks = c.last_request + c.quiet_after;
    client->KeepConnectionAlive();
    // Requests outside ExecuteRequest do not count as activity, and their
    // answer shows that the server has read everything sent before.
    ASSERT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    EXPECT_TRUE(peer.LinesWith("request 4113").empty());

    g_ticks = c.last_request + c.probe_after;
    client->KeepConnectionAlive();
    ASSERT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    const auto probes = peer.LinesWith("request 4113");
    ASSERT_EQ(probes.size(), 1u);
    // Sent without waiting for an answer, so the server sends none.
    EXPECT_EQ(client->PendingCount(), 0u);

    // A request resets the minute.
    g_ticks = c.last_request + 70000;
    ASSERT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    g_ticks = c.last_request + 129999;
    client->KeepConnectionAlive();
    ASSERT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    EXPECT_EQ(peer.LinesWith("request 4113").size(), 1u);
  }
}

TEST(KeepAlive, AFailureStaysInTheDiagnostics) {
  DebugLines debug;
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  const TickSource previous = SetTickSource(&FrozenTicks);
  ScopeExit restore([previous] { SetTickSource(previous); });
  g_ticks = 5000;
  ASSERT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  g_ticks = 5000 + 60000;
  // The probe is a request like any other: the connection check runs
  // first, and what it raises must not leave the timer's call.
  client->SetOnCheckConn([](TCustomClient&) { throw EClientException("check failed"); });
  EXPECT_NO_THROW(client->KeepConnectionAlive());
  EXPECT_EQ(debug.With("TCustomClient.KeepConnectionAlive: check failed").size(), 1u);
  client->SetOnCheckConn(nullptr);
}

// --- the digest login and the connection info --------------------------------------------

TEST(LoginEx, SendsUserDigestAndKeyAndReadsTokenThenResult) {
  std::atomic<int32_t> result{0};
  TestServer server([&](TestServer::Connection& c, const PacketPtr& request) {
    if (TestServer::CodeOf(request) != kRqLoginEx) return false;
    const int32_t r = result.load();
    if (r == kCcServerException) {
      c.Answer(TestServer::IdOf(request), kCcServerException,
               {Variant(std::string("ELoginFailure")), Variant(std::string("no"))});
    } else {
      c.Answer(TestServer::IdOf(request), 0,
               {Variant(std::string(r == 0 ? "token-42" : "")), Variant(r)});
    }
    return true;
  });
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", server.port(), kHello));
  remote->SetAutoReconnect(false);
  remote->Open();
  ASSERT_TRUE(remote->Connected());

  std::string token;
  EXPECT_EQ(remote->LoginEx("admin", "d1g3st", "key-9", token), 0);
  EXPECT_EQ(token, "token-42");
  EXPECT_EQ(remote->Token(), "token-42");
  const std::vector<PacketPtr> sent = server.RequestsOf(kRqLoginEx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TestServer::ReplySizeOf(sent[0]), 1);
  const std::vector<Variant> params = TestServer::ParamsOf(sent[0]);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].ToString(), "admin");
  EXPECT_EQ(params[1].ToString(), "d1g3st");
  EXPECT_EQ(params[2].ToString(), "key-9");

  // A refusal gives the server's result and forgets the token held.
  result = 2;
  EXPECT_EQ(remote->LoginEx("admin", "wrong", "key-9", token), 2);
  EXPECT_EQ(remote->Token(), "");

  // A request that failed is -1, as for Login.
  result = 0;
  ASSERT_EQ(remote->LoginEx("admin", "d1g3st", "key-9", token), 0);
  result = kCcServerException;
  remote->Client()->SetServerExceptions(false);
  EXPECT_EQ(remote->LoginEx("admin", "d1g3st", "key-9", token), kCcNotConnected);
  EXPECT_EQ(remote->Token(), "");
  remote->Close(true);
  EXPECT_EQ(remote->LoginEx("admin", "d1g3st", "key-9", token), kCcNotConnected);
}

TEST(ConnectionInfo, ThreeTextsSentWithoutWaiting) {
  // The server never answers it: the call must not wait for one.
  TestServer server([](TestServer::Connection&, const PacketPtr& request) {
    return TestServer::CodeOf(request) == kRqSetConnectionInfo;
  });
  RefPtr<TCustomClient> client = OpenClient(server.port());
  // A wait for the answer would end in a time-out, which closes.
  client->SetTimeOut(2000);
  client->SetConnectionInfo("Agent/1.0", "https://referer.test/", "127.0.0.9");
  ASSERT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  const std::vector<PacketPtr> sent = server.RequestsOf(kRqSetConnectionInfo);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TestServer::ReplySizeOf(sent[0]), -1);
  const std::vector<Variant> params = TestServer::ParamsOf(sent[0]);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].ToString(), "Agent/1.0");
  EXPECT_EQ(params[1].ToString(), "https://referer.test/");
  EXPECT_EQ(params[2].ToString(), "127.0.0.9");
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->PendingCount(), 0u);
}

// --- the sub-server hand-over going wrong --------------------------------------------------

// What the server does after accepting the sub-server request.
enum class HandOver { kNak, kRefuseHello, kUnknownCipher };

TestServer::Script SubServerScript(HandOver how) {
  return [how](TestServer::Connection& c, const PacketPtr& request) {
    if (TestServer::CodeOf(request) != kRqSubServerConnect) return false;
    c.Answer(TestServer::IdOf(request), 0, {Variant(true)});
    c.transport.SetTimeOut(5000);
    ByteStream& stream = c.transport.GetDataStream();
    if (!c.transport.WaitACK()) {
      ADD_FAILURE() << "the client sent no acknowledgement";
      c.close = true;
      return true;
    }
    if (how == HandOver::kNak) {
      // Not the acknowledgement: the hand-over does not happen, and this
      // connection goes on as before.
      const uint8_t nak = 0x15;
      stream.Write(&nak, 1);
      c.transport.SetTimeOut(0);
      return true;
    }
    c.transport.SendACK();
    // The second connection start, answered by hand.
    c.transport.ReadTerminated(255, '\r');  // hello
    c.transport.ReadTerminated(255, '\r');  // format
    const std::string answer =
        how == HandOver::kRefuseHello ? std::string("NO\r") : std::string("OK\r\x09", 4);
    stream.Write(answer.data(), static_cast<int>(answer.size()));
    c.close = true;
    return true;
  };
}

TEST(SubServerHandOver, WithoutTheAcknowledgementTheFirstConnectionGoesOn) {
  TestServer server(SubServerScript(HandOver::kNak));
  DebugLines debug;
  RefPtr<TCustomClient> client = NewClient(server.port());
  client->SetSubServer("ANALYTICS");
  EXPECT_NO_THROW(client->Open());
  EXPECT_EQ(debug.With("********** Client: Subserver handshaking error - no ACK ANALYTICS").size(),
            1u);
  EXPECT_EQ(debug.With("********** Client: Subserver handshaking finished ANALYTICS").size(), 1u);
  EXPECT_TRUE(debug.With("Subserver connection error").empty());
  // Receiving is on again and the connection back with the manager: a
  // request is answered (not timed out).
  ASSERT_TRUE(client->Connected());
  client->SetTimeOut(5000);
  PacketPtr reply = NewPacket();
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, reply), 0);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(server.connections(), 1);
}

TEST(SubServerHandOver, AFailedSecondStartClosesWithItsCode) {
  struct Case {
    const char* name;
    HandOver how;
    int32_t code;
    const char* message;
  } cases[] = {
      {"hello refused", HandOver::kRefuseHello, kCcHelloRefused,
       "Communication rejected (fffffff9)"},
      {"exchange failed after the hello", HandOver::kUnknownCipher, kCcHelloFailed,
       "Communication rejected (fffffff0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(SubServerScript(c.how));
    DebugLines debug;
    RefPtr<TCustomClient> client = NewClient(server.port());
    client->SetSubServer("ANALYTICS");
    client->SetSubServerHelloStr("SUBSERVER HELLO");
    int32_t code = 0;
    std::string message;
    try {
      client->Open();
    } catch (const EClientError& e) {
      code = e.CC();
      message = e.what();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(debug.With("********** Client: Subserver connection error ").size(), 1u);
    EXPECT_TRUE(debug.With("no ACK").empty());
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), kCcNotConnected);
  }
}

// --- the event manager -----------------------------------------------------------------------

// Answers object creation with a handle; everything else as by default.
bool CreateObjects(TestServer::Connection& c, const PacketPtr& request) {
  if (TestServer::CodeOf(request) != kRqObjCreate) return false;
  c.Answer(TestServer::IdOf(request), 0, {Variant(int32_t{31})});
  return true;
}

TEST(EventManager, MaxEventsPerClassGoesWithTheCreationOnlyWhenSet) {
  struct Case {
    int32_t setting;
    bool sent;
  } cases[] = {{-1, false}, {0, true}, {250, true}};
  const int32_t before = MaxEventsPerClass.load();
  ScopeExit restore([before] { MaxEventsPerClass = before; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    MaxEventsPerClass = c.setting;
    TestServer server(CreateObjects);
    RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", server.port(), kHello));
    remote->Open();
    ASSERT_TRUE(remote->Connected());
    RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
        remote.get(), 77, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, false);
    const std::vector<PacketPtr> creations = server.RequestsOf(kRqObjCreate);
    ASSERT_EQ(creations.size(), 1u);
    const std::vector<Variant> params = TestServer::ParamsOf(creations[0]);
    ASSERT_GE(params.size(), 1u);
    EXPECT_EQ(params[0].ToInt64(), TClientEventManager::kClassId);
    if (c.sent) {
      PacketPtr settings = NewPacket();
      for (size_t i = 1; i < params.size(); ++i) settings->Put(params[i]);
      EXPECT_EQ(settings->GetPropValue("maxEventsPerClass").ToInt64(), c.setting);
      EXPECT_EQ(settings->GetCount(), 1);
    } else {
      EXPECT_EQ(params.size(), 1u);
    }
    subscriber->Unsubscribe();
    remote->Close(true);
  }
}

TEST(EventManager, UnsubscribingASynchronousSubscriberOffTheMainThreadIsFlagged) {
  ASSERT_TRUE(IsMainThread());
  constexpr char kLine[] = "===> Possible receiving event by invalid object ====";
  struct Case {
    const char* name;
    bool sync;
    bool on_main;
    bool flagged;
  } cases[] = {
      {"sync, main thread", true, true, false},
      {"sync, other thread", true, false, true},
      {"not sync, other thread", false, false, false},
  };
  TestServer server(CreateObjects);
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", server.port(), kHello));
  remote->Open();
  ASSERT_TRUE(remote->Connected());
  int32_t event_class = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++event_class;
    DebugLines debug;
    RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
        remote.get(), event_class, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, c.sync);
    if (c.on_main) {
      subscriber->Unsubscribe();
    } else {
      std::thread([&] { subscriber->Unsubscribe(); }).join();
    }
    EXPECT_EQ(debug.With(kLine).size(), c.flagged ? 1u : 0u);
    // Flagged or not, the subscription ends: the class is given up.
    EXPECT_TRUE(WaitFor([&] {
      for (const PacketPtr& r : server.RequestsOf(kRqObjRequest)) {
        const std::vector<Variant> p = TestServer::ParamsOf(r);
        if (p.size() == 3 && p[1].ToInt64() == TClientEventManager::kRqUnsubscribe &&
            p[2].ToInt64() == event_class)
          return true;
      }
      return false;
    }));
  }
  remote->Close(true);
}

}  // namespace
}  // namespace vt::testing
