// The client channel against a raw peer: connection start replies, frames
// as they appear on the wire, and hostile frames.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/channel_fixture.h"
#include "transport/channel_providers.h"
#include "transport/diffie_hellman.h"
#include "transport/frame.h"

namespace vt {
namespace {

using testing_util::Frame;
using testing_util::FrameBytes;
using testing_util::HalfKeyBytes;
using testing_util::PacketOfRawSize;
using testing_util::RawBytesOf;
using testing_util::RawPeerTest;
using testing_util::Receive;

using StartTest = RawPeerTest;

// Each reply is already waiting before StartClient runs. A 500 ms start limit keeps the cases that
// never start short. valid_hello marks replies that begin with "OK". started also needs a known
// type byte after it, so "OK\r" and "OK\x07" are valid hellos that never start.
TEST_F(StartTest, ReplyVariants) {
  struct Case {
    const char* name;
    std::string reply;  // sent before the client starts
    bool close_after;   // the peer then closes its side
    bool started;
    bool valid_hello;
    TEncryptionType encryption;
  } cases[] = {
      {"ok, no cipher", std::string("OK\0", 3), false, true, true, encNone},
      {"ok, then CR is not read as the type", "OK\r", false, false, true, encNone},
      {"other two bytes", "NO", false, false, false, encNone},
      {"one byte then CR", "O\r", false, false, false, encNone},
      {"lower case", "ok", false, false, false, encNone},
      {"nothing at all", "", true, false, false, encNone},
      {"ok without the type byte", "OK", true, false, true, encNone},
      {"unknown type byte", "OK\x07", false, false, true, encNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    client_->SetLimits([] {
      ChannelLimits l;
      l.start_timeout_ms = 500;
      return l;
    }());
    PeerSend(c.reply);
    if (c.close_after) peer_.Close();
    // Preset to the opposite of the expected value, so the check fails unless StartClient writes
    // it.
    bool valid = !c.valid_hello;
    EXPECT_EQ(StartClient(valid), c.started);
    EXPECT_EQ(valid, c.valid_hello);
    if (c.started) {
      EXPECT_EQ(client_->GetEncryption(), c.encryption);
    }
    // A peer that closed its side cannot read the hello any more, so that check is skipped.
    if (!c.close_after) {
      // The client's hello is the fixed greeting followed by "\rRAW\r", which is the 5 extra bytes
      // counted in the next test.
      EXPECT_EQ(PeerReadHello(), std::string(testing_util::kHello) + "\rRAW\r");
    }
    peer_.Close();
  }
}

TEST_F(StartTest, HelloReplyOneByteAtATime) {
  // The peer reads the hello first, then sends 'O', 'K' and NUL 30 ms apart, so StartClient has to
  // assemble the reply over three separate arrivals.
  std::thread dribble([this] {
    EXPECT_EQ(PeerReadHello().size(), std::string(testing_util::kHello).size() + 5);
    for (char c : std::string("OK\0", 3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      PeerSend(std::string(1, c));
    }
  });
  bool valid = false;
  EXPECT_TRUE(StartClient(valid));
  dribble.join();
  EXPECT_TRUE(valid);
  EXPECT_TRUE(client_->IsEnabled());
}

#ifndef _WIN32
std::atomic<int> g_signals_handled{0};

// A handled signal interrupts the waits of the thread it reaches; that is
// no answer from the server.
TEST_F(StartTest, HandledSignalsDuringTheHelloAreNotARefusal) {
  struct sigaction action {};
  struct sigaction before {};
  // The handler only counts. A captureless lambda converts to the plain function pointer that
  // sa_handler needs.
  action.sa_handler = [](int) { ++g_signals_handled; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait sees EINTR
  // The previous action is saved in before and restored at the end, so later tests run with the
  // old handling of SIGUSR1.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  g_signals_handled = 0;
  // The test thread is the one that runs StartClient, so every signal lands on the waiting thread.
  const pthread_t starter = pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      // A signal every 2 ms for as long as the start is in progress.
      pthread_kill(starter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread answer([&] {
    PeerReadHello();
    // The reply comes only after the waiting thread has been interrupted a
    // good many times.
    while (g_signals_handled < 20 && !done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The reply itself is the plain no-cipher "OK" plus a zero type byte.
    PeerSend(std::string("OK\0", 3));
  });
  bool valid = false;
  const bool started = StartClient(valid);
  done = true;
  signaller.join();
  answer.join();
  // The signaller is joined before the old action comes back, so no SIGUSR1 can reach the test
  // thread afterwards.
  sigaction(SIGUSR1, &before, nullptr);
  // At least 20 interruptions happened before the reply, and the start still succeeded with a
  // valid hello.
  EXPECT_GE(g_signals_handled, 20);
  EXPECT_TRUE(started);
  EXPECT_TRUE(valid);
}
#endif

TEST_F(StartTest, SilentServerIsBoundedByTheStartTimeOut) {
  ChannelLimits limits;
  limits.start_timeout_ms = 300;
  client_->SetLimits(limits);
  // Only the first of the two reply bytes ever arrives, so only the 300 ms limit can end the
  // start.
  PeerSend("O");  // and then nothing
  bool valid = true;
  EXPECT_FALSE(StartClient(valid));
  EXPECT_FALSE(valid);
  EXPECT_TRUE(client_->IsEnabled());  // enabled whatever the outcome
}

TEST_F(StartTest, UnusableServerHalfKeysFailAndNothingIsSentEnciphered) {
  TDiffieHelmanKeyMaker maker;
  // Copies the modulus and lowers its lowest limb by one to get the "modulus minus one" case.
  TGInt b_minus_1 = maker.B();
  b_minus_1.MutableLimbs()[0] -= 1;
  TGInt negative = TGInt::FromUInt64(5);
  negative.SetSign(TGInt::kNegative);
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"no half key", ""},
      {"no limbs", std::string("\x01\0\0\0\0", 5)},
      {"zero", std::string("\x01\x01\0\0\0\0\0\0\0", 9)},
      {"one", HalfKeyBytes(TGInt::FromUInt64(1))},
      {"modulus minus one", HalfKeyBytes(b_minus_1)},
      {"modulus", HalfKeyBytes(maker.B())},
      {"negative", HalfKeyBytes(negative)},
      {"short limbs", HalfKeyBytes(TGInt::FromUInt64(1ull << 40)).substr(0, 9)},
  };
  for (const Case& c : cases) {
    for (TEncryptionType type : {encTea, encAES}) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      Connect();
      ChannelLimits limits;
      limits.start_timeout_ms = 300;
      client_->SetLimits(limits);
      // The reply is "OK", the cipher type byte, then the server's half-key bytes from the case.
      PeerSend(std::string("OK") + static_cast<char>(type) + c.key);
      bool valid = false;
      EXPECT_FALSE(StartClient(valid));
      // The hello itself was valid; only the key agreement failed, as LastError shows.
      EXPECT_TRUE(valid);
      EXPECT_EQ(client_->LastError(), "Key agreement failed");
      // After the failure, sending is refused, so no message goes out under a key that was never
      // agreed.
      EXPECT_FALSE(client_->SendMessage(PacketOfRawSize(50)));
      // On the wire: the hello, the client's half key, then the end.
      PeerReadHello();
      // The client's half key is a 5-byte head whose last four bytes hold a count, followed by
      // four bytes for each counted limb. A count of 3, for example, means 12 more bytes. After
      // that the peer must see the connection end.
      const std::string head = PeerRead(5);
      ASSERT_EQ(head.size(), 5u);
      uint32_t count = 0;
      std::memcpy(&count, head.data() + 1, 4);
      EXPECT_EQ(PeerRead(count * 4).size(), count * 4);
      EXPECT_TRUE(PeerSeesEnd());
      peer_.Close();
    }
  }
}

TEST_F(StartTest, SendBeforeTheStartEndsIsRefused) {
  // This connection never ran StartClient, so the channel is not enabled and the send is refused.
  EXPECT_FALSE(client_->SendMessage(PacketOfRawSize(20)));
  EXPECT_FALSE(client_->IsEnabled());
}

// --- frames as sent --------------------------------------------------------

class SentFramesTest : public RawPeerTest {
 protected:
  // Starts without a cipher ("OK" and a zero type byte) and takes the hello off the wire, so the
  // next bytes the peer reads are frames. Tests with several cases call SetUp again for each case
  // to get a fresh started connection.
  void SetUp() override {
    Connect();
    PeerSend(std::string("OK\0", 3));
    bool valid = false;
    ASSERT_TRUE(StartClient(valid));
    PeerReadHello();
  }
};

TEST_F(SentFramesTest, ExactlyMaxDataLenIsOneFrameOneMoreIsTwoParts) {
  // 16376 is the largest payload in one frame. With the 8-byte length and flags header, that makes
  // a 16384-byte frame.
  ASSERT_EQ(client_->MaxDataLen(), 16376);
  ASSERT_EQ(testing_util::RawSizeOf(PacketOfRawSize(16376)), 16376);
  ASSERT_TRUE(client_->SendMessage(PacketOfRawSize(16376)));
  uint32_t flags = 0;
  std::string payload;
  ASSERT_TRUE(PeerReadFrame(flags, payload));
  // A message that fits one frame goes out with flags 0: no message id and no more-parts bit.
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(payload, RawBytesOf(PacketOfRawSize(16376)));

  ASSERT_TRUE(client_->SendMessage(PacketOfRawSize(16377)));
  ASSERT_TRUE(PeerReadFrame(flags, payload));
  // 16377 bytes is 16376 plus 1. The first part carries kFlagMoreParts with message id 1, and the
  // last carries the same id without the bit.
  EXPECT_EQ(flags, kFlagMoreParts | 1u);
  EXPECT_EQ(payload.size(), 16376u);
  ASSERT_TRUE(PeerReadFrame(flags, payload));
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(payload.size(), 1u);
}

TEST_F(SentFramesTest, FortyThousandBytesAsThreePartsAndIdsWrap) {
  // After 0x7FFFFFE the next id is 0x7FFFFFF, and the one after wraps to 1 rather than 0, the id
  // field of single-frame messages.
  client_->RestartLargeDataIdsAfter(0x7FFFFFE);
  const uint32_t expected_ids[] = {0x7FFFFFF, 1};
  for (uint32_t id : expected_ids) {
    ASSERT_TRUE(client_->SendMessage(PacketOfRawSize(40000)));
    std::string all;
    // 40000 bytes is 16376 + 16376 + 7248. Every part carries the message's id, and only the last
    // one lacks kFlagMoreParts.
    for (uint32_t size : {16376u, 16376u, 7248u}) {
      uint32_t flags = 0;
      std::string payload;
      ASSERT_TRUE(PeerReadFrame(flags, payload));
      EXPECT_EQ(payload.size(), size);
      EXPECT_EQ(flags, id | (size == 7248u ? 0u : kFlagMoreParts));
      all += payload;
    }
    EXPECT_EQ(all, RawBytesOf(PacketOfRawSize(40000)));
  }
}

// The cases show compression never happens for a host given by number, even at 300 bytes. For
// "localhost" it starts at 256 bytes and not at 255.
TEST_F(StartTest, CompressionRuleLocalAddressByNumberOnly) {
  struct Case {
    const char* host;
    size_t size;
    bool compressed;
  } cases[] = {
      {"127.0.0.1", 300, false},
      {"localhost", 300, true},
      {"localhost", 255, false},  // under 256 bytes never
      {"localhost", 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.size));
    Connect(c.host);
    PeerSend(std::string("OK\0", 3));
    bool valid = false;
    ASSERT_TRUE(StartClient(valid));
    PeerReadHello();
    // A packet that compresses well: long runs.
    TByteArray bytes(c.size - 7, 0x41);
    PacketPtr p = NewPacket();
    p->Put(bytes);
    ASSERT_EQ(testing_util::RawSizeOf(p), static_cast<int64_t>(c.size));
    ASSERT_TRUE(client_->SendMessage(p));
    uint32_t flags = 0;
    std::string payload;
    ASSERT_TRUE(PeerReadFrame(flags, payload));
    EXPECT_EQ((flags & kFlagCompressed) != 0, c.compressed);
    if (c.compressed) {
      // A compressed frame must carry fewer bytes than the raw packet.
      EXPECT_LT(payload.size(), c.size);
    }
  }
}

// --- sending bounded by time -----------------------------------------------

// The peer takes a kilobyte now and then: every send makes a little
// progress, so no per-send time-out of the socket ever fires.
class SlowReaderTest : public SentFramesTest {
 protected:
  void SetUp() override {
    SentFramesTest::SetUp();
    // A small receive buffer at the peer lets the client's sends fill the connection quickly,
    // after which they can only move at the reader's pace.
    peer_.SetReceiveBufferSize(16384);
    // Takes at most 1 KiB per pass, with a wait of up to 20 ms plus a 20 ms sleep in each pass,
    // which gives the slow pace the test needs.
    reader_ = std::thread([this] {
      char buffer[1024];
      while (!stop_) {
        if (peer_.WaitForData(20)) {
          const int n = peer_.ReceiveBuf(buffer, sizeof buffer);
          if (n <= 0) break;
          received_ += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Stops the reader thread before the fixture goes away. StopReader can be called twice, because
  // a joined thread is no longer joinable.
  void TearDown() override { StopReader(); }
  void StopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Long enough at the peer's pace (about 50 KB/s) to take over a minute.
  static PacketPtr Big() { return PacketOfRawSize(4 << 20, 3); }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread reader_;
};

TEST_F(SlowReaderTest, TimeLimitEndsTheSendAndClosesTheConnection) {
  const uint32_t start = TickNow();
  // The 300 ms bound covers the whole message, not each socket call. 20 s as the upper check
  // leaves room for slow machines.
  EXPECT_FALSE(client_->SendMessageWithin(Big(), 300));
  // Far from the minute the whole message would take.
  EXPECT_LT(TickDiff(start, TickNow()), 20000u);
  // On time-out the channel closes the connection and names the limit in LastError.
  EXPECT_FALSE(client_->Connected());
  EXPECT_EQ(client_->LastError(), "Message not sent within 300 ms");
}

TEST_F(SlowReaderTest, WaitingSendersTakeTurnsWithALongMessage) {
  std::atomic<bool> big_done{false};
  std::thread big([&] {
    // The long message gets two minutes, so only the end of the connection stops it within the
    // test.
    client_->SendMessageWithin(Big(), 120000);
    big_done = true;
  });
  const uint32_t start = TickNow();
  // Waits up to 10 s until the peer has taken some bytes, which shows the long send is under way.
  while (received_ == 0 && TickDiff(start, TickNow()) < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(received_.load(), 0u);
  // The long message is under way: a short one from another thread goes out
  // between its frames rather than after all of them.
  EXPECT_TRUE(client_->SendMessageWithin(PacketOfRawSize(100, 4), 10000));
  EXPECT_FALSE(big_done);
  // The peer goes away, which ends the long send.
  StopReader();
  peer_.Close();
  big.join();
}

// --- frames as received -----------------------------------------------------

using ReceivedFramesTest = SentFramesTest;

TEST_F(ReceivedFramesTest, LenLimitsOnTheWire) {
  struct Case {
    uint32_t len;
    bool accepted;
  } cases[] = {{524292, true}, {524293, false}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    SetUp();
    std::string payload = RawBytesOf(PacketOfRawSize(100));
    // The accepted case pads the 100-byte packet with zeros up to the full 524288-byte payload.
    // The packet still decodes to the same bytes.
    if (c.accepted) payload.resize(c.len - 4, '\0');  // trailing bytes after the packet
    // Sent from another thread because half a megabyte may not fit the socket buffers before the
    // client starts reading.
    std::thread send([&] { PeerSend(FrameBytes(c.len, 0, c.accepted ? payload : "")); });
    bool alive = false;
    PacketPtr got = Receive(*client_, 5000, &alive);
    send.join();
    if (c.accepted) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(alive);
      EXPECT_EQ(RawBytesOf(got), RawBytesOf(PacketOfRawSize(100)));
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(alive);
      EXPECT_EQ(client_->LastError(), "Invalid packet size");
      // A refused length ends the connection, and the peer sees the close.
      EXPECT_TRUE(PeerSeesEnd());
    }
    peer_.Close();
  }
}

TEST_F(ReceivedFramesTest, FramesSplitAcrossSegments) {
  // Two frames are cut into 7-byte pieces sent 1 ms apart, so headers and payloads break at
  // arbitrary points.
  const std::string frames =
      Frame(0, RawBytesOf(PacketOfRawSize(40, 1))) + Frame(0, RawBytesOf(PacketOfRawSize(300, 2)));
  std::thread dribble([&] {
    for (size_t at = 0; at < frames.size(); at += 7) {
      PeerSend(frames.substr(at, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  PacketPtr first = Receive(*client_);
  PacketPtr second = Receive(*client_);
  dribble.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(RawBytesOf(first), RawBytesOf(PacketOfRawSize(40, 1)));
  EXPECT_EQ(RawBytesOf(second), RawBytesOf(PacketOfRawSize(300, 2)));
}

TEST_F(ReceivedFramesTest, InterleavedLargeMessagesAndACompressedOne) {
  const std::string a = RawBytesOf(PacketOfRawSize(30000, 3));
  const std::string b = RawBytesOf(PacketOfRawSize(20000, 4));
  // b goes compressed: the compressed block as the sender's packets make it.
  RefPtr<IRawPacket> packed = NewRawPacket(0, false);
  packed->PutBuff(b.data(), static_cast<int>(b.size()));
  packed->CompressData(dcSnappy);
  const std::string bz(reinterpret_cast<const char*>(packed->RawData()),
                       static_cast<size_t>(packed->Pos()));
  // Ids 5 and 6, with b's parts marked compressed. The order on the wire is a, b, a, b, a, so b
  // completes first and is delivered first although it started second.
  const uint32_t fa = 5, fb = kFlagCompressed | 6;
  std::string wire = Frame(fa | kFlagMoreParts, a.substr(0, 10000)) +
                     Frame(fb | kFlagMoreParts, bz.substr(0, bz.size() / 2)) +
                     Frame(fa | kFlagMoreParts, a.substr(10000, 10000)) +
                     Frame(fb, bz.substr(bz.size() / 2)) + Frame(fa, a.substr(20000));
  std::thread send([&] { PeerSend(wire); });
  PacketPtr first = Receive(*client_);
  PacketPtr second = Receive(*client_);
  send.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(RawBytesOf(first), b);
  EXPECT_EQ(RawBytesOf(second), a);
}

TEST_F(ReceivedFramesTest, TooManyOpenPartStreamsClose) {
  ChannelLimits limits;
  // Five messages are left open, each with one byte under its own id, which is one more than the
  // limit of 4.
  limits.max_pending_messages = 4;
  client_->SetLimits(limits);
  std::string wire;
  for (uint32_t id = 1; id <= 5; ++id) wire += Frame(kFlagMoreParts | id, "x");
  PeerSend(wire);
  bool alive = true;
  EXPECT_FALSE(Receive(*client_, 5000, &alive));
  EXPECT_FALSE(alive);
  EXPECT_EQ(client_->LastError(), "Too many large messages in progress (limit 4)");
  EXPECT_TRUE(PeerSeesEnd());
}

TEST_F(ReceivedFramesTest, TooManyPendingBytesClose) {
  ChannelLimits limits;
  // Ten 16000-byte parts of one unfinished message add up to 160000 bytes, well past the limit of
  // 100000.
  limits.max_pending_bytes = 100000;
  client_->SetLimits(limits);
  std::thread send([&] {
    // One message that never ends.
    const std::string frame = Frame(kFlagMoreParts | 9, std::string(16000, 'p'));
    // The client closes partway, so the later sends may fail, and their results are ignored.
    for (int i = 0; i < 10; ++i) peer_.SendBuf(frame.data(), static_cast<int>(frame.size()));
  });
  bool alive = true;
  EXPECT_FALSE(Receive(*client_, 5000, &alive));
  send.join();
  EXPECT_FALSE(alive);
  EXPECT_EQ(client_->LastError(), "Large message data exceeds the limit of 100000 bytes");
}

TEST_F(ReceivedFramesTest, StallMidFrameNeverBlocksTheReaderAndTimesOut) {
  ChannelLimits limits;
  limits.frame_stall_ms = 200;
  client_->SetLimits(limits);
  // Only 20 bytes arrive: the 8-byte header and 12 payload bytes, then nothing more.
  PeerSend(Frame(0, RawBytesOf(PacketOfRawSize(100))).substr(0, 20));
  // Each call returns although the frame is incomplete: the reading thread
  // stays free for other connections.
  PacketPtr data;
  const uint32_t start = TickNow();
  bool alive = true;
  while (alive && TickDiff(start, TickNow()) < 5000) {
    // Each call waits at most 20 ms and comes back without a packet. Once the frame has stalled
    // past 200 ms, the call returns false.
    alive = client_->ReadChannelData(20, data);
    EXPECT_FALSE(data);
  }
  EXPECT_FALSE(alive);
  EXPECT_EQ(client_->LastError(), "Frame not completed within 200 ms");
}

// Served the way the client's connection manager serves a channel: read
// only when the socket shows data or the channel says it holds unread bytes.
std::vector<PacketPtr> ServeLikeTheManager(TStreamMessageDataClientChannel& channel, size_t want,
                                           uint32_t timeout_ms = 5000) {
  // A read with a zero wait is done only when data is known to be there. A false result means the
  // channel is dead, which ends the loop.
  std::vector<PacketPtr> got;
  const uint32_t start = TickNow();
  while (got.size() < want && TickDiff(start, TickNow()) < timeout_ms) {
    // HasUnreadInput comes first: bytes already pulled into the channel do not make the socket
    // readable again, so waiting on the socket alone would miss them.
    if (!channel.HasUnreadInput() && channel.GetChannel()->WaitDataReady(50) != dtDataReady)
      continue;
    PacketPtr data;
    if (!channel.ReadChannelData(0, data)) break;
    if (data) got.push_back(data);
  }
  return got;
}

TEST_F(ReceivedFramesTest, FramesAlreadyReadAheadAreNotLeftBehind) {
  // Everything in one send: the channel's first receive takes all of it, so
  // the socket never becomes readable again for the later frames.
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // RAW bytes
    std::string wire;
  };
  const std::string big = RawBytesOf(PacketOfRawSize(40000, 5));
  const std::string small = RawBytesOf(PacketOfRawSize(60, 6));
  std::string parts_then_small;
  // 40000 bytes in 16376-byte slices gives three parts under id 7, the last one 7248 bytes.
  for (size_t at = 0; at < big.size(); at += 16376) {
    const bool more = at + 16376 < big.size();
    parts_then_small += Frame(7 | (more ? kFlagMoreParts : 0), big.substr(at, 16376));
  }
  parts_then_small += Frame(0, small);
  // More one-byte parts than one read takes: the rest waits in the channel.
  const std::string many = RawBytesOf(PacketOfRawSize(400, 8));
  std::string many_parts;
  // Each of the 400 bytes becomes its own frame under id 9, and only the last frame lacks
  // kFlagMoreParts.
  for (size_t at = 0; at < many.size(); ++at)
    many_parts += Frame(9 | (at + 1 < many.size() ? kFlagMoreParts : 0), many.substr(at, 1));
  const Case cases[] = {
      {"three parts and a small message", {big, small}, parts_then_small},
      {"four hundred one-byte parts", {many}, many_parts},
      {"small messages", {small, many, small}, Frame(0, small) + Frame(0, many) + Frame(0, small)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PeerSend(c.wire);
    const std::vector<PacketPtr> got = ServeLikeTheManager(*client_, c.messages.size());
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(RawBytesOf(got[i]), c.messages[i]);
    // After the expected messages, nothing is left buffered in the channel.
    EXPECT_FALSE(client_->HasUnreadInput());
    peer_.Close();
  }
}

TEST_F(ReceivedFramesTest, InflatedSizeIsBoundBeforeInflating) {
  // A block that states 1300 MiB in a few bytes, and real blocks around a
  // lowered limit.
  std::string claim("\0\0\0\0\x80\x80\x80\x8A\x05\0\0\0\0", 13);
  const int32_t claim_len = 9;
  // The first four bytes become the count of bytes after them: 13 - 4 = 9.
  std::memcpy(claim.data(), &claim_len, 4);
  // Makes a packet of raw size n from n - 7 zero bytes, turns it into the channel format and
  // compresses it, giving a short block that states its full size.
  auto compressed = [](size_t raw_size) {
    TByteArray zeros(raw_size - 7, 0);
    PacketPtr p = NewPacket();
    p->Put(zeros);
    RefPtr<IRawPacket> raw = TRAWPacketFormat::Class()->PacketToChannelFormat(p);
    raw->CompressData(dcSnappy);
    return std::string(reinterpret_cast<const char*>(raw->RawData()),
                       static_cast<size_t>(raw->Pos()));
  };
  struct Case {
    const char* name;
    uint64_t limit;
    std::string payload;
    const char* error;  // empty: accepted
  } cases[] = {
      {"1300 MiB claimed", ChannelLimits().max_pending_bytes, claim,
       "Compressed message of 1363148800 bytes exceeds the limit of 67108864 bytes"},
      {"one byte over", 100000, compressed(100001),
       "Compressed message of 100001 bytes exceeds the limit of 100000 bytes"},
      {"exactly the limit", 100000, compressed(100000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ChannelLimits limits;
    limits.max_pending_bytes = c.limit;
    client_->SetLimits(limits);
    PeerSend(Frame(kFlagCompressed, c.payload));
    bool alive = false;
    PacketPtr got = Receive(*client_, 5000, &alive);
    // An empty error text, whose first character is the terminator, means the case is accepted.
    if (*c.error) {
      EXPECT_FALSE(got);
      EXPECT_FALSE(alive);
      EXPECT_EQ(client_->LastError(), c.error);
      EXPECT_TRUE(PeerSeesEnd());
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(alive);
      // A raw size of exactly the limit, 100000, inflates to 100000 - 7 packet bytes.
      EXPECT_EQ(got->GetAsByteArray().size(), 100000u - 7);
    }
    peer_.Close();
  }
}

TEST_F(ReceivedFramesTest, UndecodablePayloadsClose) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"empty frame", Frame(0, "")},
      {"not a packet", Frame(0, std::string("\x03\x01\x00\x00\x00", 5))},
      {"truncated packet", Frame(0, RawBytesOf(PacketOfRawSize(100)).substr(0, 50))},
      {"bad compressed block",
       Frame(kFlagCompressed, std::string("\x05\0\0\0\xFF\xFF\xFF\xFF\x0F", 9))},
      {"enciphered without a cipher", Frame(kFlagEnciphered, RawBytesOf(PacketOfRawSize(10)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PeerSend(c.frame);
    bool alive = true;
    EXPECT_FALSE(Receive(*client_, 5000, &alive));
    EXPECT_FALSE(alive);
    // The error text differs from case to case, so the test only checks that one was set.
    EXPECT_FALSE(client_->LastError().empty());
    EXPECT_TRUE(PeerSeesEnd());
    peer_.Close();
  }
}

TEST(ChannelProvidersTest, TcpByAnyCaseAndFirstRegistrationStays) {
  // Providers are found by name in any letter case, and "UDP" has none. Registering "Tcp" again
  // leaves the first provider in place, so the new factory is never called.
  ClientMessageChannelPtr tcp = TClientMessageChannelProviders::ClientChannel("tcp");
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->IsSocket());
  EXPECT_FALSE(tcp->Connected());
  EXPECT_TRUE(Supports<IStreamMessageChannel>(tcp));
  EXPECT_FALSE(TClientMessageChannelProviders::ClientChannel("UDP"));
  int calls = 0;
  TClientMessageChannelProviders::RegisterChannelProvider("Tcp", [&] {
    ++calls;
    return ClientMessageChannelPtr();
  });
  EXPECT_TRUE(TClientMessageChannelProviders::ClientChannel("TCP"));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vt
