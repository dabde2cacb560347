/*
 * Exercises TIpTransportChannel against real sockets on 127.0.0.1. It covers URL parsing,
 * connecting and closing with their handlers, readiness states, byte streaming, the
 * acknowledgement byte, terminated reads, time-outs, handle adoption, interruption from another
 * thread, and cleanup over many connections. Most tests use the ConnectedChannel fixture, whose
 * channel connects to a LoopbackListener that hands back the accepted socket as the peer. Errors
 * reach the OnError handler and are kept as codes, so tests check what was reported as well as
 * what was returned.
 */
#include "transport/ip_transport_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/loopback.h"
#include "tests/transport/resource_count.h"

namespace vt {
namespace {

using testing::LoopbackListener;

// A client channel connected to an accepted peer socket on 127.0.0.1.
class ConnectedChannel : public ::testing::Test {
 protected:
  // The error handler is set before Connect so that connect failures are recorded. Accept comes
  // after Connect because only then is a connection waiting.
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    channel_.SetOnError([this](void*, int code) { errors_.push_back(code); });
    channel_.SetURL("127.0.0.1:" + listener_.port());
    ASSERT_TRUE(channel_.Connect());
    ASSERT_TRUE(listener_.Accept(peer_));
  }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(peer_.SendBuf(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Waits until the channel sees the peer's bytes (loopback is fast, but
  // not synchronous).
  void AwaitData() { ASSERT_EQ(channel_.WaitDataReady(5000), dtDataReady); }
  // Reads in a loop because the stream may return fewer bytes than asked. A return of 0 (closed)
  // or less (error) ends the loop early, and the string is cut to what arrived.
  std::string ReadAll(int count) {
    std::string out(static_cast<size_t>(count), '\0');
    int got = 0;
    while (got < count) {
      int n = channel_.GetDataStream().Read(out.data() + got, count - got);
      if (n <= 0) break;
      got += n;
    }
    out.resize(static_cast<size_t>(got));
    return out;
  }

  LoopbackListener listener_;
  TIpTransportChannel channel_;
  TCustomIpClient peer_;
  std::vector<int> errors_;
};

// A default channel counts as a socket channel yet has nothing open: it has no connection, a 60000
// ms time-out, and WaitDataReady returns dtException.
TEST(IpTransportChannelTest, NewChannelHasNoSocket) {
  TIpTransportChannel channel;
  EXPECT_TRUE(channel.IsSocket());
  EXPECT_FALSE(channel.GetConnected());
  EXPECT_FALSE(channel.IsValid());
  EXPECT_FALSE(channel.isAlive());
  EXPECT_EQ(channel.GetTimeOut(), 60000);
  EXPECT_EQ(channel.WaitDataReady(0), dtException);
  EXPECT_TRUE(channel.GetBlocking());
  EXPECT_EQ(channel.GetURL(), "");
}

// A channel built around an existing client is not a socket channel. It forms its URL as host:port
// from the client, and Client() returns that same object.
TEST(IpTransportChannelTest, ClientConstructorTakesUrlAndIsNotSocket) {
  auto* client = new TCustomIpClient;
  client->SetRemoteHost("127.0.0.1");
  client->SetRemotePort("12009");
  TIpTransportChannel channel(client, true);
  EXPECT_FALSE(channel.IsSocket());
  EXPECT_EQ(channel.GetURL(), "127.0.0.1:12009");
  EXPECT_EQ(&channel.Client(), client);
}

TEST(IpTransportChannelTest, SetUrlSplitsHostAndPort) {
  TIpTransportChannel channel;
  channel.SetURL("server:12345");
  EXPECT_EQ(channel.Client().RemoteHost(), "server");
  EXPECT_EQ(channel.Client().RemotePort(), "12345");
  channel.SetURL("other");  // the port stays
  EXPECT_EQ(channel.Client().RemoteHost(), "other");
  EXPECT_EQ(channel.Client().RemotePort(), "12345");
  channel.SetURL("a:1:2");  // pieces past the second are ignored
  EXPECT_EQ(channel.Client().RemoteHost(), "a");
  EXPECT_EQ(channel.Client().RemotePort(), "1");
  EXPECT_EQ(channel.GetURL(), "a:1:2");
}

// Setting the URL the channel already has leaves the connection up.
TEST_F(ConnectedChannel, SameUrlAgainKeepsTheConnection) {
  channel_.SetURL("127.0.0.1:" + listener_.port());
  EXPECT_TRUE(channel_.GetConnected());
  channel_.SetURL("127.0.0.1:1");  // a different port closes the socket
  EXPECT_FALSE(channel_.GetConnected());
  EXPECT_FALSE(channel_.IsValid());
}

// Readiness goes from dtNoData to dtDataReady while a byte is unread, back to dtNoData after the
// read, and to dtException once the peer closes. An orderly close is not reported through OnError.
TEST_F(ConnectedChannel, ReadinessFollowsThePeer) {
  EXPECT_TRUE(channel_.isAlive());
  EXPECT_EQ(channel_.WaitDataReady(0), dtNoData);
  PeerSend("Z");
  AwaitData();
  EXPECT_EQ(channel_.WaitDataReady(0), dtDataReady);  // the byte stays unread
  EXPECT_EQ(ReadAll(1), "Z");
  EXPECT_EQ(channel_.WaitDataReady(0), dtNoData);
  peer_.Close();
  EXPECT_EQ(channel_.WaitDataReady(5000), dtException);
  EXPECT_FALSE(channel_.isAlive());
  uint8_t byte;
  EXPECT_EQ(channel_.GetDataStream().Read(&byte, 1), 0);  // closed: 0, not an error
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ConnectedChannel, StreamMovesBytesBothWays) {
  // 300000 bytes take more than one read, and the i * 7 pattern shows any lost or reordered bytes.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  PeerSend(big);
  EXPECT_EQ(ReadAll(static_cast<int>(big.size())), big);

  const char text[] = "hello";
  EXPECT_EQ(channel_.GetDataStream().Write(text, 5), 5);
  char got[5];
  int n = 0;
  while (n < 5) {
    int r = peer_.ReceiveBuf(got + n, 5 - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::string(got, 5), "hello");
  EXPECT_EQ(channel_.Client().BytesSent(), 5u);
  EXPECT_EQ(channel_.Client().BytesReceived(), big.size());
}

// The acknowledgement is the single byte 0x06 in both directions.
TEST_F(ConnectedChannel, AcknowledgementByte) {
  EXPECT_TRUE(channel_.SendACK());
  uint8_t byte = 0;
  ASSERT_EQ(peer_.ReceiveBuf(&byte, 1), 1);
  EXPECT_EQ(byte, 0x06);

  PeerSend("\x06");
  EXPECT_TRUE(channel_.WaitACK());
  PeerSend("\x15Q");
  AwaitData();
  EXPECT_FALSE(channel_.WaitACK());  // any other byte is consumed
  EXPECT_EQ(ReadAll(1), "Q");
}

// With a 100 ms time-out, WaitACK gives up once and reports kWsaTimedOut. The 5 second bound
// catches a retry loop.
TEST_F(ConnectedChannel, WaitAckTimesOutWithoutLooping) {
  channel_.SetTimeOut(100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel_.WaitACK());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(), kWsaTimedOut);
}

// Each case sends bytes, reads with a limit and the terminator, then checks that exactly the left
// bytes remain for the next read.
TEST_F(ConnectedChannel, ReadTerminatedStopsAtTerminatorOrLength) {
  struct Case {
    std::string bytes;
    int max_length;
    std::string expected;
    std::string left;  // what a following read still gets
  };
  const Case cases[] = {
      {"OKX", 2, "OK", "X"},                // the length limit leaves the rest unread
      {"A\rB", 5, "A", "B"},                // the terminator is consumed, not kept
      {"\rC", 5, "", "C"},                  // empty text before the terminator
      {"\x01\xff\r.", 5, "\x01\xff", "."},  // bytes map one to one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PeerSend(c.bytes);
    AwaitData();
    EXPECT_EQ(channel_.ReadTerminated(c.max_length, '\r'), c.expected);
    EXPECT_EQ(ReadAll(static_cast<int>(c.left.size())), c.left);
  }
}

// With no terminator, the peer closing ends the read, and the bytes received so far are returned.
TEST_F(ConnectedChannel, ReadTerminatedEndsWhenThePeerCloses) {
  PeerSend("AB");
  peer_.Close();
  EXPECT_EQ(channel_.ReadTerminated(10, '\r'), "AB");
}

// With no socket, SetTimeOut only stores the value, and Open applies it. An empty read then
// returns -1 after about 150 ms and reports one kWsaTimedOut; the lower bound of 100 ms allows for
// timer slack.
TEST(IpTransportChannelTest, TimeOutIsStoredBeforeOpenAndAppliedByOpen) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  TIpTransportChannel channel;
  std::vector<int> errors;
  channel.SetOnError([&](void*, int code) { errors.push_back(code); });
  channel.SetTimeOut(150);  // no socket yet: only stored
  EXPECT_EQ(channel.GetTimeOut(), 150);
  EXPECT_TRUE(errors.empty());
  channel.SetURL("127.0.0.1:" + listener.port());
  channel.Open();
  ASSERT_TRUE(channel.GetConnected());
  TCustomIpClient peer;
  ASSERT_TRUE(listener.Accept(peer));
  uint8_t byte;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.GetDataStream().Read(&byte, 1), -1);  // timed out
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], kWsaTimedOut);
  // A time-out leaves the connection to the caller.
  EXPECT_TRUE(channel.GetConnected());
  EXPECT_EQ(channel.WaitDataReady(0), dtNoData);
}

// A refused connect returns false and reports kWsaConnRefused but keeps the handle; only
// Disconnect releases it.
TEST(IpTransportChannelTest, RefusedConnectReportsTheError) {
  std::string port;
  {
    LoopbackListener listener;  // a port that was just free and is again
    port = listener.port();
  }
  TIpTransportChannel channel;
  std::vector<int> errors;
  channel.SetOnError([&](void*, int code) { errors.push_back(code); });
  channel.SetURL("127.0.0.1:" + port);
  EXPECT_FALSE(channel.Connect());
  EXPECT_FALSE(channel.GetConnected());
  EXPECT_TRUE(channel.IsValid());  // the handle stays until Close
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), kWsaConnRefused);
  channel.Disconnect();
  EXPECT_FALSE(channel.IsValid());
}

// Both handlers receive the channel's client as sender. Close fires the disconnect handler just as
// Disconnect does, and the channel can connect again afterwards.
TEST(IpTransportChannelTest, ConnectAndDisconnectHandlersSeeTheSocket) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  TIpTransportChannel channel;
  std::vector<std::string> events;
  channel.SetOnConnect([&](void* sender) {
    events.push_back(sender == &channel.Client() ? "connect" : "connect?");
  });
  channel.SetOnDisconnect([&](void* sender) {
    events.push_back(sender == &channel.Client() ? "disconnect" : "disconnect?");
  });
  channel.SetURL("127.0.0.1:" + listener.port());
  ASSERT_TRUE(channel.Connect());
  channel.Close();
  EXPECT_FALSE(channel.IsValid());
  // The same object connects again.
  ASSERT_TRUE(channel.Connect());
  channel.Disconnect();
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "disconnect", "connect", "disconnect"}));
}

// Turning blocking off on an open channel closes the socket, while setting the value it already
// has does nothing.
TEST_F(ConnectedChannel, SetBlockingFalseClosesAnOpenSocket) {
  channel_.SetBlocking(true);  // unchanged: stays open
  EXPECT_TRUE(channel_.IsValid());
  channel_.SetBlocking(false);
  EXPECT_FALSE(channel_.GetBlocking());
  EXPECT_FALSE(channel_.IsValid());
  EXPECT_FALSE(channel_.GetConnected());
}

// ReleaseHandle hands the peer's socket to a new channel and leaves the peer inactive. The adopted
// channel gets the default time-out and carries the data written by channel_.
TEST_F(ConnectedChannel, AdoptedHandleCarriesTheConnection) {
  TIpTransportChannel adopted(peer_.ReleaseHandle());
  EXPECT_FALSE(peer_.Active());
  EXPECT_TRUE(adopted.IsSocket());
  EXPECT_TRUE(adopted.GetConnected());
  EXPECT_TRUE(adopted.IsValid());
  EXPECT_EQ(adopted.GetTimeOut(), 60000);
  ASSERT_EQ(channel_.GetDataStream().Write("ab", 2), 2);
  ASSERT_EQ(adopted.WaitDataReady(5000), dtDataReady);
  char got[2];
  ASSERT_EQ(adopted.GetDataStream().Read(got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  adopted.Close();  // shuts the adopted connection down
  EXPECT_EQ(channel_.WaitDataReady(5000), dtException);
}

// These setters run on a live socket without raising errors, and the write time-out is kept apart
// from GetTimeOut.
TEST_F(ConnectedChannel, BufferSizeAndWriteTimeOutApplyWithoutErrors) {
  channel_.SetBufferSize(524288);
  channel_.SetWriteTimeOut(5000);
  channel_.InitServerConnection();
  EXPECT_EQ(channel_.GetTimeOut(), 60000);  // the write time-out is not stored
  EXPECT_TRUE(errors_.empty());
}

// The reader blocks on a one-byte read. Interrupt from this thread must end it with 0 or -1 and
// leave the channel reporting dtException.
TEST_F(ConnectedChannel, InterruptEndsABlockedReader) {
  // Wine leaves a receive blocked in another thread waiting after the
  // shutdown, so there the read time-out ends it; Linux wakes it at once.
  channel_.SetTimeOut(3000);
  std::chrono::steady_clock::duration waited{};
  std::thread reader([this, &waited] {
    auto start = std::chrono::steady_clock::now();
    uint8_t byte;
    EXPECT_LE(channel_.GetDataStream().Read(&byte, 1), 0);
    waited = std::chrono::steady_clock::now() - start;
  });
  // Gives the reader time to block before the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel_.Interrupt();
  reader.join();
#ifndef _WIN32
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
#endif
  EXPECT_EQ(channel_.WaitDataReady(0), dtException);
}

// Opens and closes 1000 connections against a live server, then compares the handle and thread
// counts with the baseline taken first.
TEST(IpTransportChannelTest, ThousandConnectionsLeaveNothingBehind) {
  // Sanitizers start a helper thread with the first thread; let that happen
  // before counting.
  std::thread([] {}).join();
  const int handles = testing::OpenHandleCount();
  const int threads = testing::ThreadCount();
  {
    TCustomTcpServer server;
    server.SetLocalHost("127.0.0.1");
    // Port 0 lets the system choose the port, and BoundPort reads the chosen one.
    server.SetLocalPort("0");
    server.ServerSocketThread().SetThreadCacheSize(4);
    // The client loop connects faster than a busy machine lets the pool
    // accept; a short queue would drop connections into the system's
    // one-second retry.
    server.SetListenBacklog(128);
    // Each accepted connection is drained until the client closes or 5 seconds pass without data,
    // so server threads finish when the client side goes.
    server.SetOnAccept([](TBaseSocket&, TCustomIpClient& client) {
      char buf[16];
      while (client.WaitForData(5000) && client.ReceiveBuf(buf, sizeof buf) > 0) {
      }
    });
    server.Open();
    ASSERT_TRUE(server.Listening());
    const std::string url = "127.0.0.1:" + std::to_string(server.BoundPort());
    TIpTransportChannel reused;
    reused.SetURL(url);
    for (int i = 0; i < 1000; ++i) {
      // Even rounds reuse one channel through Connect and Close. Odd rounds make a fresh channel
      // that is destroyed while still connected at the end of the round, so both cleanup paths are
      // counted.
      if (i % 2 == 0) {
        ASSERT_TRUE(reused.Connect()) << i;
        ASSERT_TRUE(reused.SendACK());
        reused.Close();
      } else {
        TIpTransportChannel fresh;
        fresh.SetURL(url);
        ASSERT_TRUE(fresh.Connect()) << i;
        ASSERT_TRUE(fresh.SendACK());
      }
    }
  }
  // Counted after the server's scope has ended, so its threads and sockets have been released.
  EXPECT_EQ(testing::OpenHandleCount(), handles);
  EXPECT_EQ(testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace vt
