// The request filters around requests sent without waiting
// (ClientAsyncRequest): asked in their asynchronous form only, before
// sending and after the answer, the send failure or the connection loss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

class AsyncCountingFilter : public InterfacedObject<IClientRequestFilter> {
 public:
  explicit AsyncCountingFilter(int32_t stop_with = 0) : stop_with_(stop_with) {}
  int32_t FilterRequest(TClientRequest&, bool, bool&) override {
    ++ordinary;
    return 0;
  }
  int32_t FilterAsyncRequest(TClientRequestInfo& info, bool after, bool& go_on) override {
    if (!info.Request) ++without_request;
    if (after) {
      ++afters;
      last_after_size = info.ReplySize;
      return 0;
    }
    ++befores;
    if (stop_with_ != 0) go_on = false;
    return stop_with_;
  }
  std::atomic<int> befores{0}, afters{0}, ordinary{0}, without_request{0};
  std::atomic<int32_t> last_after_size{-1};

 private:
  const int32_t stop_with_;
};

class Probe : public InterfacedObject<AsyncClientRequest> {
 public:
  explicit Probe(uint32_t code) : code_(code) {}
  TClientRequest Request() override { return {code_, 1, nullptr}; }
  void Reply(const TClientReply& reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    cc_ = reply.CC;
    done_ = true;
    cv_.notify_all();
  }
  bool Cancelled() override { return false; }
  // The completion code, or 99 when no reply came within 10 s.
  int32_t Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
    return done_ ? cc_ : 99;
  }

 private:
  const uint32_t code_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int32_t cc_ = 99;
};

TEST(ClientAsyncFilters, AskedBeforeAndAfterInTheirAsynchronousFormOnly) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  RefPtr<AsyncCountingFilter> filter(new AsyncCountingFilter);
  client->AddFilter(filter);
  RefPtr<Probe> answered(new Probe(hvpeer::kServerInfo));
  client->ClientAsyncRequest(answered);
  EXPECT_EQ(answered->Wait(), 0);
  EXPECT_EQ(filter->befores.load(), 1);
  EXPECT_EQ(filter->afters.load(), 1);
  EXPECT_GT(filter->last_after_size.load(), 0);
  EXPECT_EQ(filter->ordinary.load(), 0);
  EXPECT_EQ(filter->without_request.load(), 0);

  // A request the connection loss ends is seen after as well.
  RefPtr<Probe> held(new Probe(hvpeer::kHold));
  client->ClientAsyncRequest(held);
  client->Close();
  EXPECT_EQ(held->Wait(), kCcNotConnected);
  EXPECT_EQ(filter->befores.load(), 2);
  EXPECT_EQ(filter->afters.load(), 2);

  // Not connected: refused before any filter is asked.
  RefPtr<Probe> closed(new Probe(hvpeer::kServerInfo));
  client->ClientAsyncRequest(closed);
  EXPECT_EQ(closed->Wait(), kCcNotConnected);
  EXPECT_EQ(filter->befores.load(), 2);
  EXPECT_EQ(filter->ordinary.load(), 0);
}

TEST(ClientAsyncFilters, AFilterThatStopsAnswersForTheServer) {
  Peer peer;
  RefPtr<TCustomClient> client = OpenClient(peer.port());
  RefPtr<AsyncCountingFilter> first(new AsyncCountingFilter(-77));
  RefPtr<AsyncCountingFilter> second(new AsyncCountingFilter);
  client->AddFilter(first);
  client->AddFilter(second);
  RefPtr<Probe> stopped(new Probe(hvpeer::kServerInfo));
  client->ClientAsyncRequest(stopped);
  EXPECT_EQ(stopped->Wait(), -77);
  EXPECT_EQ(second->befores.load(), 0);
  EXPECT_EQ(first->afters.load(), 0);
  EXPECT_EQ(client->PendingCount(), 0u);
  // Nothing went out: the server hears only of the request sent after it.
  EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
  EXPECT_EQ(peer.LinesWith("request 4117 ").size(), 1u);
}

}  // namespace
}  // namespace vt::testing
