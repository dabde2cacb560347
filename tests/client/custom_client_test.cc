/*
 * Runs TCustomClient against a scripted peer server and checks what callers see: request ids,
 * completion codes against exceptions, the hello and sub-server handshakes, time-outs and drops,
 * many threads on one connection, pushed events, object, lock, login, proxy and filter calls,
 * asynchronous requests, keep-alive and the connection manager's wake-ups. Tests that need to read
 * what the server received start their own Peer and read its log with LinesWith; the others share
 * one peer through SharedPeerPort. DebugLines captures the client's debug output while it is in
 * scope, so tests create it before the calls whose logging they check.
 */
#include "client/custom_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/remote_request.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, so a change of the wall clock cannot shift the
// time bounds checked below.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The first request takes id 2. After RestartRequestIdsAfter(65534), the next ids run 65535, then
// wrap to 1 with 0 skipped, then 2.
TEST(CustomClientIds, StartAtTwoWrapToOneAndNeverZero) {
  Peer peer;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  client->RestartRequestIdsAfter(65534);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  client->Close();
  std::vector<std::string> ids;
  // Each matching peer line holds " id N:", and N is the text between the end of " id " (four
  // characters) and the next colon.
  for (const std::string& line : peer.LinesWith("request 4117 id "))
    ids.push_back(line.substr(line.find(" id ") + 4,
                              line.find(':', line.find(" id ")) - line.find(" id ") - 4));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "65535", "1", "2"}));
}

// A null reply packet marks a request that expects no answer: DoRequest returns 0 at once and
// leaves nothing pending.
TEST(CustomClientRequests, NoReplyRequestReturnsZeroWithoutAnEntry) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  EXPECT_EQ(client->DoRequest(hvpeer::kConnectionId, nullptr, nullptr), 0);
  EXPECT_EQ(client->PendingCount(), 0u);
  // The connection is still fine afterwards.
  PacketPtr reply = NewPacket();
  EXPECT_EQ(client->DoRequest(hvpeer::kConnectionId, nullptr, reply), 0);
  // The second call passes a packet, so the server's answer is read back and holds a positive
  // connection id.
  EXPECT_GT(reply->GetAsInt(), 0);
}

TEST(CustomClientRequests, NoReplyRequestSkipsTheIdOfAWaitingRequest) {
  Peer peer;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  client->RestartRequestIdsAfter(100);
  // kHold is never answered, so this call waits until Close and then returns -1.
  std::thread held([&] { EXPECT_EQ(client->DoRequest(hvpeer::kHold, nullptr, NewPacket()), -1); });
  const auto start = Clock::now();
  // Polls for up to 10 s until the held request is registered as pending.
  while (client->PendingCount() == 0 && MsSince(start) < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(client->PendingCount(), 1u);  // id 101 waits
  // Were 101 handed out again, a server answering the keep-alive would
  // answer the waiting request.
  client->RestartRequestIdsAfter(100);
  EXPECT_EQ(client->DoRequest(hvpeer::kConnectionId, nullptr, nullptr), 0);
  PacketPtr reply = NewPacket();
  EXPECT_EQ(client->DoRequest(hvpeer::kConnectionId, nullptr, reply), 0);
  client->Close();
  held.join();
  // The peer must see 102 and 103 for the two following requests and never 101.
  EXPECT_EQ(peer.LinesWith("request 4113 id 101").size(), 0u);
  EXPECT_EQ(peer.LinesWith("request 4113 id 102").size(), 1u);
  EXPECT_EQ(peer.LinesWith("request 4113 id 103").size(), 1u);
}

TEST(CustomClientRequests, CompletionCodesAndExceptions) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  // A refusal raises the server's exception by default...
  try {
    // Request code 60000 is refused by the server. With default settings that refusal arrives as
    // an EServerException carrying the server's class name and text.
    client->DoRequest(60000, nullptr, NewPacket());
    FAIL() << "no exception";
  } catch (const EServerException& e) {
    EXPECT_EQ(e.ServerClassName(), "ERequestNotSupported");
    EXPECT_EQ(
        std::string(e.what()),
        "Server Exception (ERequestNotSupported) \r\nRequest 60000 is not supported\r\n<no stack>");
  }
  // ...and is a code without ServerExceptions.
  client->SetServerExceptions(false);
  EXPECT_EQ(client->DoRequest(60000, nullptr, NewPacket()), kCcServerException);

  // RequestExceptions: -6 stays a code, others raise.
  client->SetRequestExceptions(true);
  EXPECT_EQ(client->DoRequest(hvpeer::kCompletionCode, Params({Variant(-6)}), NewPacket()), -6);
  try {
    client->DoRequest(hvpeer::kCompletionCode, Params({Variant(5)}), NewPacket());
    FAIL() << "no exception";
  } catch (const EClientError& e) {
    EXPECT_EQ(e.CC(), 5);
    EXPECT_STREQ(e.what(), "DoRequest 5 error.  (5)");
  }
  try {
    // ServerExceptions is still off here, so the refusal shows up as EClientError from
    // RequestExceptions rather than as EServerException.
    client->DoRequest(60000, nullptr, NewPacket());
    FAIL() << "no exception";
  } catch (const EClientError& e) {
    EXPECT_STREQ(e.what(), "DoRequest ffff8000 error.  (ffff8000)");
  }
  // A lost answer raises; a closed client answers -1 without sending.
  client->SetTimeOut(100);
  try {
    client->DoRequest(hvpeer::kSleep, Params({Variant(300)}), NewPacket());
    FAIL() << "no exception";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Communication error");
  }
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), kCcNotConnected);
}

TEST(CustomClientRequests, AccessDeniedClosesTheConnectionEitherWay) {
  // The access-denied request must close the connection and log the close once, whether the
  // refusal is thrown or returned.
  for (bool server_exceptions : {true, false}) {
    SCOPED_TRACE(server_exceptions);
    DebugLines debug;
    RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
    client->SetServerExceptions(server_exceptions);
    if (server_exceptions) {
      EXPECT_THROW(client->DoRequest(hvpeer::kDenied, nullptr, NewPacket()), EServerException);
    } else {
      EXPECT_EQ(client->DoRequest(hvpeer::kDenied, nullptr, NewPacket()), kCcServerException);
    }
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(debug.With(">>>>>>> Client connection closed (disconnected) - request:fdee").size(),
              1u);
  }
}

TEST(CustomClientHello, CarriageReturnRefusedLineFeedAccepted) {
  // The client is not opened here. SetHelloStr checks the string as soon as it is set and throws
  // for a carriage return.
  RefPtr<TCustomClient> client(new TCustomClient(NewTcpClientChannel()));
  try {
    client->SetHelloStr("MORVEX\rHALVORA");
    FAIL() << "no exception";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Invalid Hello string (contains LF character)");
  }
  // The peer is started from its defaults but with an empty hello setting for the line-feed hello
  // below.
  hvpeer::PeerSettings any = Peer::Defaults();
  any.hello = "";
  Peer peer(any);
  // A hello with a line feed inside is accepted, and the connection then serves requests.
  RefPtr<TCustomClient> lf = NewClient(peer.port(), "MORVEX\nHALVORA 15");
  lf->Open();
  EXPECT_TRUE(lf->Connected());
  EXPECT_EQ(lf->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
}

TEST(CustomClientOpen, RefusedHelloAndClosedPortAndAgain) {
  // A hello the shared peer does not expect makes Open throw EClientError with kCcHelloRefused and
  // leaves the client disconnected.
  RefPtr<TCustomClient> client = NewClient(SharedPeerPort(), "SOMETHING ELSE");
  try {
    client->Open();
    FAIL() << "no exception";
  } catch (const EClientError& e) {
    EXPECT_EQ(e.CC(), kCcHelloRefused);
    EXPECT_STREQ(e.what(), "Communication rejected (fffffff9)");
  }
  EXPECT_FALSE(client->Connected());
  // Nothing listens on that port: no exception, just not connected.
  RefPtr<TCustomClient> nobody = NewClient("1", kHello);
  nobody->SetOnError([](TCustomClient&, int) {});
  nobody->Open();
  EXPECT_FALSE(nobody->Connected());
  EXPECT_EQ(nobody->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), kCcNotConnected);
  // A closed client opens again.
  RefPtr<TCustomClient> again = OpenClient(SharedPeerPort());
  again->Close();
  again->Open();
  EXPECT_EQ(again->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
}

TEST(CustomClientSubServer, HandOverThenRequestsReachTheSubServer) {
  Peer peer;
  DebugLines debug;
  RefPtr<TCustomClient> client = NewClient(peer.port());
  // The sub-server name is set before Open, so Open performs the hand-over as part of connecting.
  client->SetSubServer(hvpeer::kKnownSubServer);
  client->Open();
  ASSERT_TRUE(client->Connected());
  PacketPtr reply = NewPacket();
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, reply), 0);
  EXPECT_EQ(peer.LinesWith("sub-server start accepted").size(), 1u);
  EXPECT_EQ(debug.With("********** Client: Subserver handshaking finished ANALYTICS").size(), 1u);
}

TEST(CustomClientSubServer, TwentyAttemptsQuarterSecondApartThenNotAvailable) {
  DebugLines debug;
  RefPtr<TCustomClient> client = NewClient(SharedPeerPort());
  // The peer has no sub-server of this name, so Open keeps retrying and then throws kCcSubServer.
  client->SetSubServer("NOWHERE");
  const auto start = Clock::now();
  try {
    client->Open();
    FAIL() << "no exception";
  } catch (const EClientError& e) {
    EXPECT_EQ(e.CC(), kCcSubServer);
    EXPECT_STREQ(e.what(), "Server (NOWHERE) not available (fffffff8)");
  }
  // Twenty attempts 250 ms apart take at least 20 × 250 = 5000 ms. The 50 ms allowance covers
  // timer granularity, giving a bound of 4950 ms.
  EXPECT_GE(MsSince(start), 20 * 250 - 50);
  // Twenty numbered attempt lines are logged, the last one numbered 20.
  EXPECT_EQ(debug.With("Trying to connect to subserver NOWHERE (").size(), 20u);
  EXPECT_EQ(debug.With("Trying to connect to subserver NOWHERE (20)").size(), 1u);
  EXPECT_FALSE(client->Connected());
}

TEST(CustomClientOpen, ClientWithoutChannelNeverOpens) {
  // Without a channel, Open neither throws nor connects, even with a sub-server set.
  RefPtr<TCustomClient> client(new TCustomClient(nullptr));
  client->SetSubServer("ANALYTICS");
  EXPECT_NO_THROW(client->Open());
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), kCcNotConnected);
}

TEST(CustomClientFailures, TimeOutClosesAndHidesSecrets) {
  hvpeer::PeerSettings slow = Peer::Defaults();
  // The peer delays its login answer by 400 ms against a 100 ms client time-out. Login therefore
  // times out, the client closes, and Login returns kCcNotConnected.
  slow.login_delay_ms = 400;
  Peer peer(slow);
  DebugLines debug;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  client->SetTimeOut(100);
  std::string token;
  EXPECT_EQ(client->Login("admin", "secret", token), kCcNotConnected);
  EXPECT_FALSE(client->Connected());
  // The close line for the login request shows its parameters as hidden, and the password appears
  // nowhere in it.
  const auto lines =
      debug.With(">>>>>>> Client connection closed (timeout) - request:1005 params: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("params: <hidden>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);

  // Another request's parameters are shown.
  client->Open();
  EXPECT_EQ(client->DoRequest(hvpeer::kSleep, Params({Variant(400)}), NewPacket()),
            kCcNotConnected);
  EXPECT_EQ(debug.With("request:fde9 params: ").size(), 1u);
}

TEST(CustomClientFailures, DisconnectEndsEveryWaitingRequestAtOnce) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  // Each slot starts at 99, so a waiter that never stored a code would show up in the comparison.
  std::vector<int32_t> codes(3, 99);
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      codes[i] = client->DoRequest(hvpeer::kHold, nullptr, NewPacket());
      ++ended;
    });
  while (client->PendingCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server drops the connection in the middle of a fourth request.
  EXPECT_EQ(client->DoRequest(hvpeer::kDrop, Params({Variant(50)}), NewPacket()), kCcNotConnected);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(codes, (std::vector<int32_t>{-1, -1, -1}));
  // Far below the 60 s time-out: the drop ended them.
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(client->PendingCount(), 0u);
  EXPECT_FALSE(client->Connected());
}

TEST(CustomClientFailures, TimedOutRequestLeavesNothingBehindAfterReopen) {
  // The time-out closes the connection, so the late answer never reaches
  // the reopened one and nothing is delivered for an id not waiting.
  Peer peer;
  DebugLines debug;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  client->SetTimeOut(150);
  // The 300 ms sleep runs past the 150 ms time-out. With RequestExceptions at its default, this
  // comes back as -1 rather than an exception.
  EXPECT_EQ(client->DoRequest(hvpeer::kSleep, Params({Variant(300)}), NewPacket()), -1);
  client->Open();
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  EXPECT_TRUE(debug.With("Response received after timeout?").empty());
}

// Four threads each send 10000 echo requests that the peer answers out of order. Each value is t ×
// 10000 + i, so thread 2's sixth request carries 20005. Every reply must hold exactly its own
// value, even though each thread reuses one reply packet.
TEST(CustomClientConcurrency, FourThreadsOutOfOrderEachGetTheirOwnAnswer) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      PacketPtr reply = NewPacket();
      for (int i = 0; i < kPerThread; ++i) {
        const int32_t value = t * kPerThread + i;
        if (client->DoRequest(hvpeer::kShuffledEcho, Params({Variant(value)}), reply) != 0) {
          ++failed;
          continue;
        }
        if (reply->GetCount() != 1 || reply->GetAsInt() != value) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client->PendingCount(), 0u);
}

TEST(CustomClientEvents, PushedEventsReachTheHandlerOffTheCallersThread) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  std::mutex mu;
  std::vector<int32_t> seen;
  // The handler runs on a thread other than the caller's, so it guards seen with the mutex. Reset
  // rewinds the event packet before its fields are read.
  client->SetOnEventReceived([&](TCustomClient&, const PacketPtr& event) {
    // [class id, 1, data packet]
    event->Reset();
    EXPECT_EQ(event->GetAsInt(), 77);
    EXPECT_EQ(event->GetAsInt(), 1);
    PacketPtr data = event->GetAsPacket();
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(data->GetAsInt());
  });
  PacketPtr reply = NewPacket();
  // Asks the peer to push 5 events of class 77 whose data values are 0 to 4.
  ASSERT_EQ(client->DoRequest(hvpeer::kPushEvents, Params({Variant(5), Variant(77)}), reply), 0);
  // Events came before the answer on the same connection.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST(CustomClientOperations, ObjectsLocksInvokeLoginAndRequests) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  int32_t handle = 0;
  ASSERT_EQ(client->ObjCreate(42, Params({Variant("x")}), handle), 0);
  EXPECT_GT(handle, 0);
  // NewRequest targets the created handle. AsInteger returns its argument only when the call
  // fails, as the closed-handle case below shows.
  RefPtr<IRemoteRequest> request = client->NewRequest(handle, 9, 0);
  EXPECT_EQ(request->AsInteger(-5), handle);
  EXPECT_EQ(client->ObjClose(handle), 0);
  RefPtr<IRemoteRequest> gone = client->NewRequest(handle, 9, 0);
  // ServerExceptions is turned off so the request on the closed handle yields the default and
  // kCcServerException instead of throwing.
  client->SetServerExceptions(false);
  EXPECT_EQ(gone->AsInteger(-5), -5);
  EXPECT_EQ(gone->CC(), kCcServerException);
  client->SetServerExceptions(true);

  // A lock held by one client cannot be taken by another. GetLockInfo describes the holder until
  // the lock is released.
  EXPECT_TRUE(client->AcquireLock("L1"));
  RefPtr<TCustomClient> other = OpenClient(SharedPeerPort());
  EXPECT_FALSE(other->AcquireLock("L1"));
  EXPECT_NE(other->GetLockInfo("L1"), "");
  client->ReleaseLock("L1");
  EXPECT_TRUE(other->AcquireLock("L1"));
  other->ReleaseLock("L1");

  Variant web = client->Invoke("{936781F5-D672-4113-8D7E-1A4CFF434122}", "GetOption",
                               {Variant("WebAccess")}, false);
  PacketPtr option = VarToPacket(web);
  ASSERT_TRUE(option);
  EXPECT_EQ(option->GetPropValue("HttpPort").ToString(), "80");

  std::string token;
  // A correct login yields a 32-character token that Authenticate accepts. A wrong password
  // returns nonzero, and the same client can still log in afterwards.
  EXPECT_EQ(client->Login("admin", "secret", token), 0);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(client->Authenticate(token), 0);
  EXPECT_NE(client->Login("admin", "wrong", token), 0);
  EXPECT_EQ(client->Login("admin", "secret", token), 0);
  EXPECT_GT(client->ConnectionID(), 0);

  // The request with handle 0 and method -1 cannot execute, and Execute reports false.
  RefPtr<IRemoteRequest> missing = client->NewRequest(0, -1, 0);
  EXPECT_FALSE(missing->Execute());
}

TEST(CustomClientOperations, ProxyWrapsEveryRequest) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  // While the proxy is open, every request is sent through it. The peer marks the nested reply
  // with Proxied set to True.
  ASSERT_EQ(client->OpenProxy("127.0.0.3", "12009", kHello, hvpeer::kProxyClass), 0);
  EXPECT_TRUE(client->ProxyEnabled());
  PacketPtr reply = NewPacket();
  ASSERT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, reply), 0);
  EXPECT_EQ(reply->GetAsPacket()->GetPropValue("Proxied").ToString(), "True");
  client->CloseProxy();
  EXPECT_FALSE(client->ProxyEnabled());
}

// Counts calls for each phase. With stop_ set, it clears go_on before the request and returns -77
// from both phases.
class CountingFilter : public InterfacedObject<IClientRequestFilter> {
 public:
  explicit CountingFilter(bool stop) : stop_(stop) {}
  int32_t FilterRequest(TClientRequest& request, bool after, bool& go_on) override {
    (after ? afters : befores)++;
    if (stop_ && !after) go_on = false;
    return stop_ ? -77 : 0;
  }
  int32_t FilterAsyncRequest(TClientRequestInfo&, bool, bool&) override { return 0; }
  int befores = 0, afters = 0;

 private:
  bool stop_;
};

// The stopping filter's -77 becomes the request's result, and its after phase is never reached.
TEST(CustomClientOperations, FiltersSeeBeforeAndAfterAndCanStop) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  RefPtr<CountingFilter> pass(new CountingFilter(false));
  client->AddFilter(pass);
  EXPECT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  EXPECT_EQ(pass->befores, 1);
  EXPECT_EQ(pass->afters, 1);
  RefPtr<CountingFilter> stop(new CountingFilter(true));
  client->AddFilter(stop);
  EXPECT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), -77);
  EXPECT_EQ(stop->afters, 0);
}

// Records the reply's code and data under the mutex and wakes WaitDone. WaitDone waits up to 10 s
// and returns false if no reply arrived.
class AsyncProbe : public InterfacedObject<AsyncClientRequest> {
 public:
  explicit AsyncProbe(TClientRequest r) : request_(std::move(r)) {}
  TClientRequest Request() override { return request_; }
  void Reply(const TClientReply& reply) override {
    std::lock_guard<std::mutex> lock(mu);
    cc = reply.CC;
    data = reply.Reply;
    done = true;
    cv.notify_all();
  }
  bool Cancelled() override { return false; }
  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [this] { return done; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // 99 marks a probe that has not been replied to.
  int32_t cc = 99;
  PacketPtr data;

 private:
  TClientRequest request_;
};

TEST(CustomClientAsync, ReplyHandedOverAndDisconnectEndsIt) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  RefPtr<AsyncProbe> info(new AsyncProbe({hvpeer::kServerInfo, 1, nullptr}));
  client->ClientAsyncRequest(info);
  ASSERT_TRUE(info->WaitDone());
  EXPECT_EQ(info->cc, 0);
  EXPECT_EQ(client->PendingCount(), 0u);

  RefPtr<AsyncProbe> held(new AsyncProbe({hvpeer::kHold, 1, nullptr}));
  client->ClientAsyncRequest(held);
  // Close ends the held asynchronous request with kCcNotConnected.
  client->Close();
  ASSERT_TRUE(held->WaitDone());
  EXPECT_EQ(held->cc, kCcNotConnected);

  RefPtr<AsyncProbe> closed(new AsyncProbe({hvpeer::kServerInfo, 1, nullptr}));
  client->ClientAsyncRequest(closed);
  // On a closed client the reply is delivered before ClientAsyncRequest returns, so done is read
  // without waiting.
  EXPECT_TRUE(closed->done);
  EXPECT_EQ(closed->cc, kCcNotConnected);
}

// KeepConnectionAlive just after a request sends nothing. The peer logs no "request 4113" line,
// the pattern that matched the kConnectionId requests in the id test above.
TEST(CustomClientKeepAlive, NothingWithinAMinuteOfTheLastRequest) {
  Peer peer;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  EXPECT_EQ(client->ExecuteRequest(0, hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  client->KeepConnectionAlive();
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  EXPECT_TRUE(peer.LinesWith("request 4113").empty());
}

TEST(ConnectionManager, IdleConnectionsWakeItOnlyForTheLivenessCheck) {
  std::vector<RefPtr<TCustomClient>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(OpenClient(SharedPeerPort()));
  // The manager is a single shared instance, and Wakeups counts its loop wake-ups.
  std::shared_ptr<ClientConnectionManager> manager = ClientConnectionManager::Instance();
  const uint64_t before = manager->Wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Ten idle connections over one second must cause only the periodic liveness checks, so between
  // 2 and 12 wake-ups are allowed.
  const uint64_t wakeups = manager->Wakeups() - before;
  // Four liveness checks a second, not one wake-up per 250 us.
  EXPECT_LE(wakeups, 12u);
  EXPECT_GE(wakeups, 2u);
  for (auto& c : clients) EXPECT_TRUE(c->Connected());
}

}  // namespace
}  // namespace vt::testing
