// The one wait of the thread that serves every connection: however many
// sockets it is given, each of them can end the wait.
#include "platform/readiness.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/transport/loopback.h"

namespace vt {
namespace {

using testing::LoopbackListener;

// A connected pair on loopback: `client` connected, `peer` accepted.
struct Pair {
  explicit Pair(LoopbackListener& listener) {
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(listener.port());
    ok = client.Connect() && listener.Accept(peer);
  }
  TCustomIpClient client;
  TCustomIpClient peer;
  bool ok = false;
};

TEST(ReadinessWaiterTest, EverySocketIsWatchedHoweverMany) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair idle(listener), busy(listener);
  ASSERT_TRUE(idle.ok && busy.ok);
  ASSERT_EQ(busy.peer.SendBuf("x", 1), 1);
  ReadinessWaiter waiter;
  // One idle socket over and over (no descriptor limit in the way), and
  // the one with data behind them at positions a fixed-size set misses.
  for (size_t position : {size_t{0}, size_t{999}, size_t{1000}, size_t{5000}}) {
    SCOPED_TRACE(position);
    std::vector<SocketHandle> sockets(position, idle.client.Handle());
    sockets.push_back(busy.client.Handle());
    std::vector<bool> readable;
    EXPECT_FALSE(waiter.Wait(sockets, 10000, readable));
    ASSERT_EQ(readable.size(), sockets.size());
    EXPECT_TRUE(readable.back());
    for (size_t i = 0; i < position; ++i) ASSERT_FALSE(readable[i]) << i;
  }
}

TEST(ReadinessWaiterTest, WakeEndsAWaitOverManySockets) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair idle(listener);
  ASSERT_TRUE(idle.ok);
  ReadinessWaiter waiter;
  std::vector<SocketHandle> sockets(3000, idle.client.Handle());
  std::thread wake([&] { waiter.Wake(); });
  std::vector<bool> readable;
  EXPECT_TRUE(waiter.Wait(sockets, -1, readable));
  wake.join();
  EXPECT_EQ(readable, std::vector<bool>(sockets.size(), false));
}

}  // namespace
}  // namespace vt
