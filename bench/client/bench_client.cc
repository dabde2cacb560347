// The request/response client against the substitute server over loopback.
// The yardstick is the raw TCP ping-pong of the transport benchmarks, built
// into this program too (run with
// --benchmark_filter='RoundTrip|PingPong|RequestToPeer'); the same request
// on a bare channel shows what the connection manager's hop costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/client_runtime.h"
#include "client/custom_client.h"
#include "platform/clock.h"
#include "tools/hvpeer/peer_requests.h"
#include "tools/hvpeer/peer_server.h"
#include "transport/channel_providers.h"

namespace vt {
namespace {

// One server per cipher, for the whole run.
std::string PeerPort(int cipher) {
  static std::mutex mu;
  static std::unique_ptr<hvpeer::PeerServer> peers[4];
  std::lock_guard<std::mutex> lock(mu);
  if (!peers[cipher]) {
    hvpeer::PeerSettings s;
    s.port = 0;
    s.cipher = cipher;
    s.log_requests = false;
    s.threads = 256;
    peers[cipher] = std::make_unique<hvpeer::PeerServer>(s, [](const std::string&) {});
    peers[cipher]->Start();
  }
  return std::to_string(peers[cipher]->port());
}

RefPtr<TCustomClient> Connect(int cipher) {
  RefPtr<TCustomClient> client(new TCustomClient(NewTcpClientChannel()));
  client->SetRemoteHost("127.0.0.1");
  client->SetRemotePort(PeerPort(cipher));
  client->SetHelloStr("MORVEX HALVORA 15");
  client->Open();
  return client;
}

// One small request (server information) and its reply. Arg: the cipher
// (0 none, 3 AES).
void BM_ClientRoundTrip(benchmark::State& state) {
  RefPtr<TCustomClient> client = Connect(static_cast<int>(state.range(0)));
  if (!client->Connected()) return state.SkipWithError("connect failed");
  PacketPtr reply = NewPacket();
  for (auto _ : state) {
    if (client->DoRequest(hvpeer::kServerInfo, nullptr, reply) != 0)
      return state.SkipWithError("request failed");
  }
  client->Close();
}
BENCHMARK(BM_ClientRoundTrip)->Arg(0)->Arg(3)->UseRealTime();

// The same request and reply on a bare channel read by the requesting
// thread itself: what the client adds on top is the hop through the
// connection manager's thread.
void BM_ChannelRequestToPeer(benchmark::State& state) {
  ClientMessageChannelPtr channel = NewTcpClientChannel();
  channel->SetURL("127.0.0.1:" + PeerPort(0));
  bool valid = false;
  if (!channel->Open() || !channel->StartConnection("MORVEX HALVORA 15", valid))
    return state.SkipWithError("connect failed");
  PacketPtr request = NewPacket();
  request->Put(Variant(static_cast<uint16_t>(2)));
  request->Put(Variant(static_cast<uint16_t>(hvpeer::kServerInfo)));
  request->Put(Variant(int32_t{1}));
  for (auto _ : state) {
    if (!channel->SendMessage(request)) return state.SkipWithError("send failed");
    PacketPtr reply;
    while (channel->ReadChannelData(1000, reply) && !reply) {
    }
    if (!reply) return state.SkipWithError("no reply");
  }
  channel->Close();
}
BENCHMARK(BM_ChannelRequestToPeer)->UseRealTime();

// Many threads on one client; compare requests/s of 8 threads with 1.
void BM_ClientThroughput(benchmark::State& state) {
  static std::mutex mu;
  static RefPtr<TCustomClient> shared;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!shared) shared = Connect(0);
  }
  RefPtr<TCustomClient> client;
  {
    std::lock_guard<std::mutex> lock(mu);
    client = shared;
  }
  PacketPtr reply = NewPacket();
  for (auto _ : state) {
    if (client->DoRequest(hvpeer::kServerInfo, nullptr, reply) != 0)
      return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientThroughput)->Threads(1)->Threads(8)->UseRealTime();

// CPU used by a process holding N idle connections for 10 s, and how often
// the connection manager woke meanwhile.
void BM_ClientIdleCost(benchmark::State& state) {
  std::vector<RefPtr<TCustomClient>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) clients.push_back(Connect(0));
  std::shared_ptr<ClientConnectionManager> manager = ClientConnectionManager::Instance();
  constexpr double kSeconds = 10;
  for (auto _ : state) {
    const double cpu = ProcessCpuSeconds();
    const uint64_t wakeups = manager->Wakeups();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    state.counters["cpu_percent_of_core"] = (ProcessCpuSeconds() - cpu) / kSeconds * 100;
    state.counters["wakeups_per_s"] = (manager->Wakeups() - wakeups) / kSeconds;
  }
  for (auto& c : clients) c->Close();
}
BENCHMARK(BM_ClientIdleCost)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  // The clients' threads live inside this runtime and end with it, before
  // the program's statics go. Manager only, as the figures were taken
  // without the application timer.
  vt::ClientRuntime runtime(vt::ClientRuntime::Scope::kManagerOnly);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
