// Message channels over real loopback connections: a client channel facing
// either a raw peer socket (to see and forge the bytes on the wire) or a
// server channel (to run both sides of the protocol).
#ifndef VT_TESTS_TRANSPORT_CHANNEL_FIXTURE_H_
#define VT_TESTS_TRANSPORT_CHANNEL_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/lib/ticks.h"
#include "packets/packet_formats.h"
#include "tests/transport/loopback.h"
#include "tests/transport/script_stream.h"
#include "transport/ip_transport_channel.h"
#include "transport/large_number.h"
#include "transport/server_stream_channel.h"
#include "transport/stream_message_channel.h"

namespace vt::testing_util {

constexpr char kHello[] = "MORVEX HALVORA 15";

using ClientChannel = RefPtr<TStreamMessageDataClientChannel>;
using ServerChannel = RefPtr<ServerStreamChannel>;

inline ClientChannel NewClient() {
  return ClientChannel(
      new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), "RAW", 0));
}

// A packet whose RAW form is exactly `size` bytes: an untyped packet holding
// one byte array (tag, count, array tag, 4-byte length, the bytes).
inline PacketPtr PacketOfRawSize(size_t size, uint8_t seed = 1) {
  TByteArray bytes(size - 7);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  PacketPtr p = NewPacket();
  p->Put(bytes);
  return p;
}

inline int64_t RawSizeOf(const PacketPtr& p) {
  return TRAWPacketFormat::Class()->PacketToChannelFormat(p)->Pos();
}

inline std::string RawBytesOf(const PacketPtr& p) {
  RefPtr<IRawPacket> raw = TRAWPacketFormat::Class()->PacketToChannelFormat(p);
  return std::string(reinterpret_cast<const char*>(raw->RawData()),
                     static_cast<size_t>(raw->Pos()));
}

inline std::string HalfKeyBytes(const TGInt& value) {
  TLargeNumber n;
  n.Number() = value;
  ScriptStream s;
  n.SaveToStream(s);
  return s.written();
}

// Waits up to `timeout_ms` for one packet; null when none came or the
// channel reported itself unusable (`alive` tells which).
inline PacketPtr Receive(IMessageChannel& channel, uint32_t timeout_ms = 10000,
                         bool* alive = nullptr) {
  const uint32_t start = TickNow();
  PacketPtr data;
  bool ok = true;
  while (ok && TickDiff(start, TickNow()) < timeout_ms) {
    ok = channel.ReadChannelData(50, data);
    if (data) break;
  }
  if (alive) *alive = ok;
  return data;
}

// A client channel connected to a raw accepted socket.
class RawPeerTest : public ::testing::Test {
 protected:
  void Connect(const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(listener_.ok());
    peer_.Close();
    client_ = NewClient();
    client_->SetURL(host + ":" + listener_.port());
    ASSERT_TRUE(client_->Open());
    ASSERT_TRUE(listener_.Accept(peer_));
  }
  void SetUp() override { Connect(); }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(peer_.SendBuf(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Exactly `count` bytes, or fewer when the connection ends or nothing comes
  // for `timeout_ms`.
  std::string PeerRead(size_t count, int timeout_ms = 5000) {
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count && peer_.WaitForData(timeout_ms)) {
      const int n = peer_.ReceiveBuf(out.data() + got, static_cast<int>(count - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // True when the client closed its side (the peer reads the end).
  bool PeerSeesEnd(int timeout_ms = 5000) {
    bool readable = false, failed = false;
    if (!peer_.Select(&readable, nullptr, &failed, timeout_ms)) return false;
    char byte;
    // An orderly end reads 0; a close with our bytes unread resets (-1).
    return peer_.ReceiveBuf(&byte, 1) <= 0;
  }
  // One frame from the client: header fields and payload.
  bool PeerReadFrame(uint32_t& flags, std::string& payload) {
    const std::string header = PeerRead(8);
    if (header.size() != 8) return false;
    uint32_t len = 0;
    std::memcpy(&len, header.data(), 4);
    std::memcpy(&flags, header.data() + 4, 4);
    payload = PeerRead(len - 4);
    return payload.size() == len - 4;
  }
  // The client's hello and format lines.
  std::string PeerReadHello() {
    return PeerRead(std::string(kHello).size() + 5);  // hello CR RAW CR
  }
  // Starts the client against replies already sent by the peer.
  bool StartClient(bool& valid_hello) { return client_->StartConnection(kHello, valid_hello); }

  testing::LoopbackListener listener_;
  ClientChannel client_;
  TCustomIpClient peer_;
};

// A client channel and a server channel on one loopback connection.
class ChannelPairTest : public ::testing::Test {
 protected:
  // Connects (to `host`, which must reach 127.0.0.1) and runs both sides of
  // the connection start.
  void Start(TEncryptionType encryption, const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(listener_.ok());
    client_ = NewClient();
    client_->SetURL(host + ":" + listener_.port());
    ASSERT_TRUE(client_->Open());
    auto* peer = new TCustomIpClient;
    ASSERT_TRUE(listener_.Accept(*peer));
    server_ =
        ServerChannel(new ServerStreamChannel(std::make_unique<TIpTransportChannel>(peer, true)));
    ServerStartResult result = ServerStartResult::kNoHello;
    std::thread accept([&] {
      ServerStartOptions options;
      options.accept_hello = [](std::string_view hello) { return hello == kHello; };
      options.encryption = encryption;
      result = server_->Accept(options);
    });
    bool valid = false;
    const bool started = client_->StartConnection(kHello, valid);
    accept.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(valid);
    ASSERT_EQ(result, ServerStartResult::kAccepted);
    ASSERT_EQ(client_->GetEncryption(), encryption);
    ASSERT_EQ(server_->GetEncryption(), encryption);
  }

  testing::LoopbackListener listener_;
  ClientChannel client_;
  ServerChannel server_;
};

}  // namespace vt::testing_util

#endif  // VT_TESTS_TRANSPORT_CHANNEL_FIXTURE_H_
