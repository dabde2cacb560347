// A one-connection server on 127.0.0.1 that speaks the real protocol (the
// server channel runs the connection start, the cipher and the large-message
// parts) but puts its frames on the wire the way a test chooses: everything
// one request causes in one send, in sends of a fixed size that ignore the
// frame bounds, or a byte per send. Real servers do all of these; a client
// that only copes with one frame per send loses messages.
#ifndef VT_TESTS_TRANSPORT_FRAMED_PEER_H_
#define VT_TESTS_TRANSPORT_FRAMED_PEER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/transport/loopback.h"
#include "transport/connection_start.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::testing_util {

// A server channel that keeps its frames instead of writing them.
class HeldFramesChannel : public ServerStreamChannel {
 public:
  using ServerStreamChannel::ServerStreamChannel;

  std::string TakeFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(frames_, std::string());
  }

 protected:
  bool WriteFrame(const uint8_t* payload, uint32_t len, uint32_t flags,
                  const WriteDeadline&) override {
    const uint32_t header[2] = {len + 4, flags};
    std::lock_guard<std::mutex> lock(mu_);
    frames_.append(reinterpret_cast<const char*>(header), sizeof header);
    frames_.append(reinterpret_cast<const char*>(payload), len);
    return true;
  }

 private:
  std::mutex mu_;
  std::string frames_;
};

// How the held frames go out: kAllAtOnce, or sends of this many bytes.
constexpr size_t kAllAtOnce = 0;

class FramedPeer {
 public:
  // What the peer sends for one request ([id, code, reply size, ...]).
  using Answer = std::function<std::vector<PacketPtr>(const PacketPtr& request)>;

  FramedPeer(TEncryptionType cipher, size_t send_size, Answer answer)
      : cipher_(cipher), send_size_(send_size), answer_(std::move(answer)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FramedPeer() {
    stop_ = true;
    thread_.join();
  }

  std::string port() const { return listener_.port(); }
  // Requests answered so far.
  int Answered() const { return answered_.load(); }

  // [id, 0, one byte array of `size` bytes]: the bytes are a pattern that
  // does not compress, seeded by the id.
  static PacketPtr ReplyOfSize(uint16_t id, size_t size) {
    PacketPtr reply = NewPacket();
    reply->Put(Variant(id));
    reply->Put(Variant(int32_t{0}));
    reply->Put(Pattern(size, id));
    return reply;
  }
  static TByteArray Pattern(size_t size, uint32_t seed) {
    TByteArray bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
  }

 private:
  void Serve() {
    while (!stop_ && !listener_.server().WaitForConnection(50)) {
    }
    if (stop_) return;
    auto* socket = new TCustomIpClient;
    if (!listener_.Accept(*socket)) {
      delete socket;
      return;
    }
    RefPtr<HeldFramesChannel> channel(
        new HeldFramesChannel(std::make_unique<TIpTransportChannel>(socket, true)));
    ServerStartOptions options;
    options.encryption = cipher_;
    if (channel->Accept(options) != ServerStartResult::kAccepted) return;
    ByteStream& wire = channel->GetChannel()->GetDataStream();
    while (!stop_) {
      PacketPtr request;
      if (!channel->ReadChannelData(20, request)) return;
      if (!request) continue;
      for (const PacketPtr& message : answer_(request)) channel->SendMessage(message);
      const std::string frames = channel->TakeFrames();
      const size_t step = send_size_ == kAllAtOnce ? frames.size() : send_size_;
      for (size_t at = 0; at < frames.size() && !stop_; at += step) {
        if (!WriteAll(wire, frames.data() + at, std::min(step, frames.size() - at))) return;
      }
      ++answered_;
    }
  }

  testing::LoopbackListener listener_;
  const TEncryptionType cipher_;
  const size_t send_size_;
  const Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace vt::testing_util

#endif  // VT_TESTS_TRANSPORT_FRAMED_PEER_H_
