// Both sides of the protocol over one loopback connection: the client
// channel against the server channel.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/channel_fixture.h"

namespace vt {
namespace {

using testing_util::ChannelPairTest;
using testing_util::kHello;
using testing_util::PacketOfRawSize;
using testing_util::RawBytesOf;
using testing_util::Receive;

// Sends on one thread while the other side receives (large messages do not
// fit the socket buffers).
void Transfer(IMessageChannel& from, IMessageChannel& to, const PacketPtr& packet) {
  // SendMessage runs on its own thread while this thread reads, and get() below waits for it even
  // when Receive returned nothing, so the task never outlives `from` or `packet`.
  auto sent = std::async(std::launch::async, [&] { return from.SendMessage(packet); });
  PacketPtr got = Receive(to, 30000);
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(got);
  // Comparing the RAW encodings checks every value and its type, not only the size.
  EXPECT_EQ(RawBytesOf(got), RawBytesOf(packet));
}

class CipherPairTest : public ChannelPairTest,
                       public ::testing::WithParamInterface<TEncryptionType> {};

TEST_P(CipherPairTest, SmallAndLargeMessagesBothWays) {
  Start(GetParam());
  // The slow ciphers (one block operation per byte) get a smaller large
  // message; the channel's part is the same.
  const size_t large = (GetParam() == encNone || GetParam() == encAES) ? 3 << 20 : 1 << 20;
  // 16376 and 16377 lie one byte apart, so a size limit between them is met from both sides; the
  // large size spans many socket reads.
  for (size_t size : {size_t{20}, size_t{16376}, size_t{16377}, large}) {
    SCOPED_TRACE(size);
    // Seeds 1 and 2 give the two directions different bytes, so a packet simply echoed back would
    // not match.
    Transfer(*client_, *server_, PacketOfRawSize(size, 1));
    Transfer(*server_, *client_, PacketOfRawSize(size, 2));
  }
}

TEST_P(CipherPairTest, CompressedWhenReachedByName) {
  // Connecting through "localhost" instead of the address literal makes the channel reach the peer
  // by name.
  Start(GetParam(), "localhost");
  // 2097152 bytes of one repeated value; equal RAW bytes after the transfer show any compression
  // undone exactly.
  TByteArray runs(2 << 20, 0x5A);
  PacketPtr p = NewPacket();
  p->Put(runs);
  p->Put("tail");
  Transfer(*client_, *server_, p);
  // A second, smaller message after the large one shows the stream is still in step.
  Transfer(*client_, *server_, PacketOfRawSize(1000, 3));
}

INSTANTIATE_TEST_SUITE_P(EachCipher, CipherPairTest,
                         ::testing::Values(encNone, encTea, enc3Des, encAES));

TEST_F(ChannelPairTest, SeveralSendersOneReader) {
  Start(encAES, "localhost");
  constexpr int kThreads = 4, kEach = 30;
  std::atomic<bool> all_sent{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Small, one-frame and multi-part messages mixed, so that parts of
        // different messages interleave on the wire.
        const size_t size = (i % 3 == 0) ? 40000 + t * 1000 : 100 + i * 10;
        PacketPtr p = PacketOfRawSize(size, static_cast<uint8_t>(t));
        // t and i follow the byte array, so GetVar(1) and GetVar(2) read them back below.
        p->Put(t);
        p->Put(i);
        if (!client_->SendMessage(p)) all_sent = false;
      }
    });
  }
  // operator[] starts each sender's counter at 0.
  std::map<int, int> next;  // per thread: the next index expected
  int received = 0;
  while (received < kThreads * kEach) {
    PacketPtr got = Receive(*server_, 30000);
    ASSERT_TRUE(got);
    const int t = got->GetVar(1).ToInt32(), i = got->GetVar(2).ToInt32();
    EXPECT_EQ(i, next[t]++);  // each sender's messages stay in order
    const size_t size = (i % 3 == 0) ? 40000 + t * 1000 : 100 + i * 10;
    PacketPtr expected = PacketOfRawSize(size, static_cast<uint8_t>(t));
    expected->Put(t);
    expected->Put(i);
    EXPECT_EQ(RawBytesOf(got), RawBytesOf(expected));
    ++received;
  }
  // Joined only after all 120 messages are read, since senders can block on full buffers until the
  // reader drains them.
  for (std::thread& s : senders) s.join();
  EXPECT_TRUE(all_sent);
}

// The peer's close ends reading, after every frame it wrote before closing:
// a reader that took a readable socket for data would otherwise wait on it
// forever.
TEST_F(ChannelPairTest, FramesBeforeACloseArriveThenTheCloseShows) {
  Start(encNone);
  ASSERT_TRUE(server_->SendMessage(PacketOfRawSize(100, 1)));
  // Both messages are queued and the server closed before the client reads anything.
  ASSERT_TRUE(server_->SendMessage(PacketOfRawSize(70000, 2)));
  server_->Close();
  std::vector<PacketPtr> got;
  bool usable = true;
  // At most 100 reads of up to 1000 ms each; the loop stops once ReadChannelData reports the
  // channel unusable.
  for (int i = 0; i < 100 && usable; ++i) {
    PacketPtr data;
    usable = client_->ReadChannelData(1000, data);
    if (data) got.push_back(data);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(RawBytesOf(got[1]), RawBytesOf(PacketOfRawSize(70000, 2)));
  EXPECT_FALSE(usable);
  EXPECT_FALSE(client_->Connected());
}

TEST_F(ChannelPairTest, ServerRefusals) {
  struct Case {
    const char* hello;
    const char* format;
    ServerStartResult result;
  } cases[] = {
      {"SOMEONE ELSE", "RAW", ServerStartResult::kHelloRejected},
      {kHello, "XML", ServerStartResult::kUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hello);
    testing::LoopbackListener listener;
    // The client announces c.format, so the "XML" case asks for a format the server does not know.
    auto client = RefPtr<TStreamMessageDataClientChannel>(
        new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), c.format, 0));
    client->SetURL("127.0.0.1:" + listener.port());
    ASSERT_TRUE(client->Open());
    auto* peer = new TCustomIpClient;
    ASSERT_TRUE(listener.Accept(*peer));
    RefPtr<ServerStreamChannel> server(
        new ServerStreamChannel(std::make_unique<TIpTransportChannel>(peer, true)));
    // Starts at kAccepted so that only a refusal from Accept can make the later check pass.
    ServerStartResult result = ServerStartResult::kAccepted;
    std::thread accept([&] {
      ServerStartOptions options;
      options.accept_hello = [](std::string_view hello) { return hello == kHello; };
      options.encryption = encAES;
      result = server->Accept(options);
    });
    // Starts true so the check below shows StartConnection itself cleared it.
    bool valid = true;
    EXPECT_FALSE(client->StartConnection(c.hello, valid));
    accept.join();
    EXPECT_FALSE(valid);
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(server->Connected());
  }
}

TEST_F(ChannelPairTest, StartAgainOnTheOpenConnectionReplacesTheKeys) {
  Start(encTea);
  Transfer(*client_, *server_, PacketOfRawSize(500, 1));
  ServerStartResult result = ServerStartResult::kNoHello;
  std::thread accept([&] {
    ServerStartOptions options;
    // The second start on the same connection switches from encTea to encAES.
    options.encryption = encAES;
    result = server_->Accept(options);
  });
  bool valid = false;
  EXPECT_TRUE(client_->StartConnection(kHello, valid));
  accept.join();
  EXPECT_EQ(result, ServerStartResult::kAccepted);
  EXPECT_EQ(client_->GetEncryption(), encAES);
  // The opposite direction under the new keys, with a multi-frame message.
  Transfer(*server_, *client_, PacketOfRawSize(70000, 2));
}

size_t OpenDescriptors() {
#ifdef _WIN32
  return 0;
#else
  size_t n = 0;
  // Each entry of /proc/self/fd is one open descriptor; on Windows the count is always 0, so the
  // leak check compares nothing there.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
#endif
}

TEST_F(ChannelPairTest, OpenStartCloseCyclesLeaveNothingBehind) {
  Start(encNone);
  // Closing first keeps the first connection's sockets out of the baseline.
  client_->Close();
  server_->Close();
  const size_t before = OpenDescriptors();
  // 1000 cycles with two channels each make 2000 connections, so even one descriptor left per
  // cycle shows.
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // The same channel object opened again, and a fresh one.
    testing_util::ClientChannel fresh = testing_util::NewClient();
    for (TStreamMessageDataClientChannel* c : {client_.get(), fresh.get()}) {
      c->SetURL("127.0.0.1:" + listener_.port());
      ASSERT_TRUE(c->Open());
      TCustomIpClient peer;
      ASSERT_TRUE(listener_.Accept(peer));
      // The explicit length keeps the trailing zero byte that the one-argument constructor would
      // drop.
      const std::string reply("OK\0", 3);
      peer.SendBuf(reply.data(), static_cast<int>(reply.size()));
      bool valid = false;
      ASSERT_TRUE(c->StartConnection(kHello, valid));
      c->Close();
      EXPECT_FALSE(c->Connected());
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vt
