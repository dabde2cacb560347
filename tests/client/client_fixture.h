// A substitute monitoring server for client tests: the real hvpeer server
// code in this process on a free loopback port, or an hvpeer program already
// running (VT_HVPEER_PORT, with "--password secret"), which is how the
// Windows build is tested under Wine against the native server. Tests that
// need special settings or the server's log always use their own.
#ifndef VT_TESTS_CLIENT_CLIENT_FIXTURE_H_
#define VT_TESTS_CLIENT_CLIENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/custom_client.h"
#include "packets/packet_formats.h"
#include "platform/debug_output.h"
#include "tools/hvpeer/peer_server.h"
#include "transport/channel_providers.h"

namespace vt::testing {

constexpr char kHello[] = "MORVEX HALVORA 15";

class Peer {
 public:
  explicit Peer(hvpeer::PeerSettings settings = Defaults()) {
    settings.port = 0;
    server_ = std::make_unique<hvpeer::PeerServer>(settings, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
    const std::string error = server_->Start();
    if (!error.empty()) ADD_FAILURE() << error;
    port_ = std::to_string(server_->port());
  }
  ~Peer() { server_->Stop(); }

  static hvpeer::PeerSettings Defaults() {
    hvpeer::PeerSettings s;
    s.users["admin"] = "secret";
    return s;
  }
  const std::string& port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Log lines that contain `text`.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::unique_ptr<hvpeer::PeerServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string port_;
};

// The port of the shared peer: the outside program's, else one started here
// once for the whole test program.
inline std::string SharedPeerPort() {
  if (const char* port = std::getenv("VT_HVPEER_PORT"); port && *port) return port;
  static Peer* peer = [] {
    // The packet formats are made first so that they go after the server
    // at exit, whichever test asks first.
    (void)TRAWPacketFormat::Class();
    hvpeer::PeerSettings s = Peer::Defaults();
    s.log_requests = false;
    Peer* p = new Peer(s);
    // Stopped before the program's static objects (packet formats among
    // them) go, which its connection threads still use.
    std::atexit([] { delete peer; });
    return p;
  }();
  return peer->port();
}

inline RefPtr<TCustomClient> NewClient(const std::string& port, const std::string& hello = kHello,
                                       const std::string& host = "127.0.0.1") {
  RefPtr<TCustomClient> client(new TCustomClient(NewTcpClientChannel()));
  client->SetRemoteHost(host);
  client->SetRemotePort(port);
  client->SetHelloStr(hello);
  return client;
}

inline RefPtr<TCustomClient> OpenClient(const std::string& port) {
  RefPtr<TCustomClient> client = NewClient(port);
  client->Open();
  EXPECT_TRUE(client->Connected());
  return client;
}

inline PacketPtr Params(const TVariantArray& values) { return NewPacketOfVars(values, true); }

// Collects the debug output lines written while it exists.
class DebugLines {
 public:
  DebugLines() {
    SetDebugOutputObserver([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~DebugLines() { SetDebugOutputObserver(nullptr); }
  std::vector<std::string> With(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_CLIENT_FIXTURE_H_
