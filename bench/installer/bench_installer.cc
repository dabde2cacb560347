// The server probe's wall time against a local hvpeer (AES, password login):
// one call is a connection, a hello, a key agreement, a login and a handful
// of requests, then every thread the call started ends. The yardstick in the
// same run is a bare TCP connection to the same server, which is the floor
// any answer stands on. Report the median of the repetitions:
//   bench_installer --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "tools/hvpeer/peer_server.h"
#include "transport/crypto_library.h"

namespace vt {
namespace {

constexpr char kPassword[] = "bench-Pw-1";

// 127.0.0.2 is loopback but no local-user host: the password login runs.
hvpeer::PeerServer& Peer() {
  static std::unique_ptr<hvpeer::PeerServer> peer = [] {
    // This program and the loaded library each carry their own set-up of the
    // one cipher library in the process; set up before any thread uses it,
    // the library's later check finds it done (two first uses at once, the
    // server's and the library's, can leave it "not operational").
    InitCryptoLibrary();
    hvpeer::PeerSettings s;
    s.listen = "127.0.0.2";
    s.port = 0;
    s.cipher = 3;
    s.version = "15.2.0.0";
    s.users["admin"] = kPassword;
    s.log_requests = false;
    auto server = std::make_unique<hvpeer::PeerServer>(s, [](const std::string&) {});
    server->Start();
    return server;
  }();
  return *peer;
}

DynamicLibrary& Library() {
  static std::unique_ptr<DynamicLibrary> library = [] {
    std::string error;
    auto loaded = DynamicLibrary::Load(
        ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName(), error);
    if (!loaded) throw std::runtime_error(error);
    return loaded;
  }();
  return *library;
}

void BM_ServerProbe(benchmark::State& state) {
  const TextExport3 probe = ExportAs<TextExport3>(Library(), "ReadHalvoraServerConfig");
  const std::string port = std::to_string(Peer().port());
  const std::string expected = "0~127.0.0.2~15.2.0.0~80~http";
  for (auto _ : state) {
    const char* answer = probe("127.0.0.2", port.c_str(), kPassword);
    if (!answer || expected != answer) {
      state.SkipWithError(
          ("unexpected answer: " + std::string(answer ? answer : "(null)")).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ServerProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpConnectToPeer(benchmark::State& state) {
  SocketsSession sockets;
  const std::string port = std::to_string(Peer().port());
  for (auto _ : state) {
    TCustomIpClient client;
    client.SetRemoteHost("127.0.0.2");
    client.SetRemotePort(port);
    if (!client.Connect()) {
      state.SkipWithError("connection refused");
      break;
    }
    client.Disconnect();
  }
}
BENCHMARK(BM_TcpConnectToPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vt
