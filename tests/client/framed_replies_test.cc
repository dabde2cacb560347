// Replies and events that reach the client in several frames, packed into
// sends the way independent servers write them: all frames of an answer in
// one send, slices that cut through frames, or a byte at a time. The client's
// connection manager must take every frame the channel has already read in,
// since the socket shows nothing more for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "client/custom_client.h"
#include "tests/client/client_fixture.h"
#include "tests/client/test_server.h"
#include "tests/transport/loopback.h"
#include "transport/connection_start.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"
#include "transport/stream_message_channel.h"

namespace vt::testing {
namespace {

constexpr uint32_t kServerInfo = 4117;

// Each request is answered with an event of `size` bytes followed by the
// reply of the same size, written together; `sizes` is used in turn.
TestServer::Script EventThenReply(std::vector<size_t> sizes) {
  auto next = std::make_shared<size_t>(0);
  const auto message = [](uint16_t id, const TByteArray& bytes) {
    PacketPtr packet = NewPacket();
    packet->Put(Variant(id));
    packet->Put(Variant(int32_t{0}));
    packet->Put(bytes);
    return packet;
  };
  return [sizes, next, message](TestServer::Connection& c, const PacketPtr& request) {
    const size_t size = sizes[(*next)++ % sizes.size()];
    c.Send(message(0, TestServer::Pattern(size, static_cast<uint32_t>(size) + 1)));
    c.Send(
        message(TestServer::IdOf(request), TestServer::Pattern(size, static_cast<uint32_t>(size))));
    return true;
  };
}

TEST(FramedReplies, EveryCipherAndEveryWayOfWritingTheFrames) {
  struct Pacing {
    const char* name;
    size_t send_size;
    std::vector<size_t> sizes;
    // A lost frame shows as a time-out; no need to wait a minute for it.
    // A byte per send is slow where every send is a system call emulated
    // on top of another (Windows builds under Wine): two frames' worth is
    // enough to cross a frame bound there, with time to spare.
    uint32_t time_out_ms;
  } pacings[] = {
      {"all frames in one send", TestServer::kAllAtOnce, {40000, 600000, 100}, 10000},
      {"slices across frame bounds", 9973, {40000, 600000}, 10000},
      {"a byte per send", 1, {20000}, 60000},
  };
  for (int cipher = encNone; cipher <= encAES; ++cipher) {
    for (const Pacing& pacing : pacings) {
      SCOPED_TRACE(std::string(pacing.name) + ", cipher " + std::to_string(cipher));
      TestServer::Options options;
      options.cipher = static_cast<TEncryptionType>(cipher);
      options.send_size = pacing.send_size;
      TestServer server(EventThenReply(pacing.sizes), options);
      RefPtr<TCustomClient> client = NewClient(server.port());
      std::mutex mu;
      std::vector<TByteArray> events;
      client->SetOnEventReceived([&](TCustomClient&, const PacketPtr& event) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(event->GetAsByteArray());
      });
      client->SetTimeOut(pacing.time_out_ms);
      client->Open();
      ASSERT_TRUE(client->Connected());
      for (size_t size : pacing.sizes) {
        SCOPED_TRACE(size);
        PacketPtr reply = NewPacket();
        ASSERT_EQ(client->DoRequest(kServerInfo, nullptr, reply), 0);
        EXPECT_EQ(reply->GetAsByteArray(), TestServer::Pattern(size, static_cast<uint32_t>(size)));
        // The event came before the reply on the same connection, so it
        // has been handed over by now.
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), TestServer::Pattern(size, static_cast<uint32_t>(size) + 1));
      }
      EXPECT_TRUE(client->Connected());
      client->Close();
    }
  }
}

// The sub-server hand-over against a server that writes its acknowledgement
// right behind the reply, where the client's reading thread takes it in
// with the reply, and against one that answers the client's first.
TEST(FramedReplies, SubServerAcknowledgementBehindTheReplyIsSeen) {
  for (const bool ack_with_reply : {true, false}) {
    SCOPED_TRACE(ack_with_reply ? "behind the reply" : "after the client's");
    TestServer::Options paced;
    paced.send_size = TestServer::kAllAtOnce;
    TestServer server(
        [ack_with_reply](TestServer::Connection& c, const PacketPtr& request) {
          if (TestServer::CodeOf(request) != kRqSubServerConnect) {
            c.Answer(TestServer::IdOf(request), 0, {Variant(int32_t{42})});
            return true;
          }
          c.Answer(TestServer::IdOf(request), 0, {Variant(int32_t{1})});
          c.Flush(ack_with_reply ? std::string(1, static_cast<char>(kTransportAck)) : "");
          c.transport.SetTimeOut(10000);
          if (!c.channel.WaitACK() || (!ack_with_reply && !c.transport.SendACK())) {
            ADD_FAILURE() << "no acknowledgement";
            c.close = true;
            return true;
          }
          c.transport.SetTimeOut(0);
          c.close = c.channel.Accept(ServerStartOptions()) != ServerStartResult::kAccepted;
          EXPECT_FALSE(c.close);
          return true;
        },
        paced);
    DebugLines debug;
    RefPtr<TCustomClient> client = NewClient(server.port());
    client->SetTimeOut(10000);
    client->SetSubServer("Sub");
    client->Open();
    EXPECT_TRUE(client->Connected());
    PacketPtr reply = NewPacket();
    EXPECT_EQ(client->DoRequest(kServerInfo, nullptr, reply), 0);
    EXPECT_EQ(reply->GetAsInt(), 42);
    client->Close();
    EXPECT_TRUE(debug.With("no ACK").empty());
  }
}

// Half a frame header and then silence: the socket never becomes readable
// again, so only the manager's liveness check can notice the stall.
TEST(FramedReplies, FrameStalledMidHeaderClosesTheConnection) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RefPtr<TStreamMessageDataClientChannel> channel(
      new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), "RAW", 0));
  ChannelLimits limits;
  limits.frame_stall_ms = 300;
  channel->SetLimits(limits);
  RefPtr<TCustomClient> client(new TCustomClient(channel));
  client->SetRemoteHost("127.0.0.1");
  client->SetRemotePort(listener.port());
  client->SetHelloStr(kHello);
  TCustomIpClient peer;
  std::thread serve([&] {
    ASSERT_TRUE(listener.Accept(peer));
    const std::string hello = std::string(kHello) + "\rRAW\r";
    std::string got(hello.size(), '\0');
    for (size_t at = 0; at < got.size() && peer.WaitForData(5000);) {
      const int n = peer.ReceiveBuf(got.data() + at, static_cast<int>(got.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, hello);
    peer.SendBuf("OK\0\x20\0", 5);  // accepted, no cipher, 2 bytes of a Len
  });
  client->Open();
  serve.join();
  ASSERT_TRUE(client->Connected());
  const auto start = std::chrono::steady_clock::now();
  while (client->Connected() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(channel->LastError(), "Frame not completed within 300 ms");
}

// A server that takes a kilobyte now and then: a request too large to go
// out within the client's time-out fails within about that time (rather
// than after the minute the whole message would take) and closes the
// connection, since the server holds half a frame.
TEST(BoundedSends, ARequestsSendIsBoundByItsTimeOut) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    auto* socket = new TCustomIpClient;
    if (!listener.Accept(*socket)) {
      delete socket;
      return;
    }
    socket->SetReceiveBufferSize(16384);
    RefPtr<ServerStreamChannel> channel(
        new ServerStreamChannel(std::make_unique<TIpTransportChannel>(socket, true)));
    if (channel->Accept(ServerStartOptions()) != ServerStartResult::kAccepted) return;
    TTransportChannel& transport = *channel->GetChannel();
    char buffer[1024];
    while (!stop) {
      const TTransportDataStatus ready = transport.WaitDataReady(20);
      if (ready == dtException) break;
      if (ready == dtDataReady && transport.GetDataStream().Read(buffer, sizeof buffer) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  DebugLines debug;
  RefPtr<TCustomClient> client = NewClient(listener.port());
  client->SetTimeOut(500);
  client->Open();
  ASSERT_TRUE(client->Connected());
  PacketPtr params = NewPacket();
  params->Put(TByteArray(4 << 20, 0x33));
  const auto start = std::chrono::steady_clock::now();
  const int32_t cc = client->DoRequest(kServerInfo, params, NewPacket());
  const auto spent = std::chrono::steady_clock::now() - start;
  stop = true;
  serve.join();
  EXPECT_EQ(cc, -1000);
  EXPECT_LT(spent, std::chrono::seconds(20));
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(debug.With("Channel SendMessage Error").size(), 1u);
}

}  // namespace
}  // namespace vt::testing
