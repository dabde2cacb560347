// The message channel over loopback against plain sockets moving the same
// bytes: a 100-byte packet's round trip against a raw ping-pong, 64 KiB
// packets streamed one way against raw 64 KiB writes (also with AES and with
// Snappy), and large messages of 1-64 MB (time per MB should stay flat),
// also with AES beside the cipher alone on the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_server.h"
#include "transport/encryption.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"
#include "transport/stream_message_channel.h"

namespace vt {
namespace {

constexpr char kHello[] = "MORVEX HALVORA 15";

class Listener {
 public:
  Listener() {
    server_.SetServerBlockMode(TServerSocketBlockMode::bmBlocking);
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.Open();
  }
  std::string port() { return std::to_string(server_.BoundPort()); }
  bool Accept(TCustomIpClient& peer) { return server_.Accept(peer); }

 private:
  TCustomTcpServer server_;
};

// A started client/server channel pair.
struct Pair {
  Listener listener;
  RefPtr<TStreamMessageDataClientChannel> client;
  RefPtr<ServerStreamChannel> server;

  bool Start(TEncryptionType encryption, const std::string& host) {
    client = RefPtr<TStreamMessageDataClientChannel>(
        new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), "RAW", 0));
    client->SetURL(host + ":" + listener.port());
    if (!client->Open()) return false;
    auto* peer = new TCustomIpClient;
    if (!listener.Accept(*peer)) return false;
    server = RefPtr<ServerStreamChannel>(
        new ServerStreamChannel(std::make_unique<TIpTransportChannel>(peer, true)));
    ServerStartResult result = ServerStartResult::kNoHello;
    std::thread accept([&] {
      ServerStartOptions options;
      options.encryption = encryption;
      result = server->Accept(options);
    });
    bool valid = false;
    const bool ok = client->StartConnection(kHello, valid);
    accept.join();
    return ok && result == ServerStartResult::kAccepted;
  }
};

PacketPtr PacketOfRawSize(size_t size) {
  TByteArray bytes(size - 7);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  PacketPtr p = NewPacket();
  p->Put(bytes);
  return p;
}

PacketPtr Receive(IMessageChannel& channel) {
  PacketPtr data;
  while (channel.ReadChannelData(1000, data) && !data) {
  }
  return data;
}

void BM_ChannelRoundTrip100(benchmark::State& state) {
  Pair pair;
  if (!pair.Start(encNone, "127.0.0.1")) return state.SkipWithError("start failed");
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    PacketPtr data;
    while (!stop && pair.server->ReadChannelData(100, data)) {
      if (data) pair.server->SendMessage(data);
    }
  });
  const PacketPtr packet = PacketOfRawSize(100);
  for (auto _ : state) {
    pair.client->SendMessage(packet);
    benchmark::DoNotOptimize(Receive(*pair.client));
  }
  stop = true;
  echo.join();
}
BENCHMARK(BM_ChannelRoundTrip100)->UseRealTime();

// Two plain sockets; the echo side reads and writes back the same 108 bytes
// (the frame of a 100-byte payload).
void BM_RawTcpPingPong108(benchmark::State& state) {
  Listener listener;
  TCustomIpClient client, peer;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(listener.port());
  if (!client.Connect() || !listener.Accept(peer)) return state.SkipWithError("connect failed");
  client.SetNoDelay(true);
  peer.SetNoDelay(true);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[108];
    while (!stop) {
      int got = 0;
      while (got < 108) {
        const int n = peer.ReceiveBuf(buf + got, 108 - got);
        if (n <= 0) return;
        got += n;
      }
      peer.SendBuf(buf, 108);
    }
  });
  char buf[108] = {};
  for (auto _ : state) {
    client.SendBuf(buf, 108);
    int got = 0;
    while (got < 108) {
      const int n = client.ReceiveBuf(buf + got, 108 - got);
      if (n <= 0) return state.SkipWithError("peer gone");
      got += n;
    }
  }
  stop = true;
  client.Close();
  echo.join();
}
BENCHMARK(BM_RawTcpPingPong108)->UseRealTime();

// 64 KiB packets one way; the receiver counts them. Arg: 0 plain, 1 AES,
// 2 Snappy (reached by name), 3 both.
void BM_ChannelStream64K(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  Pair pair;
  if (!pair.Start((mode & 1) ? encAES : encNone, (mode & 2) ? "localhost" : "127.0.0.1"))
    return state.SkipWithError("start failed");
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    PacketPtr data;
    while (pair.server->ReadChannelData(1000, data)) {
      if (data) received.fetch_add(1);
    }
  });
  const PacketPtr packet = PacketOfRawSize(65536);
  int64_t sent = 0;
  for (auto _ : state) {
    pair.client->SendMessage(packet);
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(sent * 65536);
  pair.client->Close();
  reader.join();
}
BENCHMARK(BM_ChannelStream64K)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

void BM_RawStream64K(benchmark::State& state) {
  Listener listener;
  TCustomIpClient client, peer;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(listener.port());
  if (!client.Connect() || !listener.Accept(peer)) return state.SkipWithError("connect failed");
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;) {
      const int n = peer.ReceiveBuf(buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) return;
      received.fetch_add(n);
    }
  });
  std::vector<char> block(65536, 'r');
  int64_t sent = 0;
  for (auto _ : state) {
    int put = 0;
    while (put < 65536) {
      const int n = client.SendBuf(block.data() + put, 65536 - put);
      if (n <= 0) return state.SkipWithError("send failed");
      put += n;
    }
    sent += 65536;
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
  client.Close();
  reader.join();
}
BENCHMARK(BM_RawStream64K)->UseRealTime();

// One large message of N MB one way, split and reassembled.
void LargeMessage(benchmark::State& state, TEncryptionType encryption) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  Pair pair;
  if (!pair.Start(encryption, "127.0.0.1")) return state.SkipWithError("start failed");
  const PacketPtr packet = PacketOfRawSize(bytes);
  auto round = [&] {
    std::thread send([&] { pair.client->SendMessage(packet); });
    PacketPtr got = Receive(*pair.server);
    send.join();
    return got;
  };
  // One untimed message first: the first message of a size pays for
  // fresh memory, which the timed loop would otherwise count only when
  // it runs a single iteration (the largest sizes).
  if (!round()) return state.SkipWithError("message lost");
  for (auto _ : state) benchmark::DoNotOptimize(round());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["s_per_MB"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_LargeMessage(benchmark::State& state) { LargeMessage(state, encNone); }
BENCHMARK(BM_LargeMessage)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with AES, and its yardstick: the cipher alone on the same bytes,
// enciphered and deciphered once each as the two ends do.
void BM_LargeMessageAES(benchmark::State& state) { LargeMessage(state, encAES); }
BENCHMARK(BM_LargeMessageAES)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CipherAloneAES(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  TEncryption write, read;
  write.SetEncryption(encAES);
  read.SetEncryption(encAES);
  write.SetKey("a secret both ends agreed on");
  read.SetKey("a secret both ends agreed on");
  for (auto _ : state) {
    write.Encrypt(data.data(), data.size());
    read.Decrypt(data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CipherAloneAES)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt
