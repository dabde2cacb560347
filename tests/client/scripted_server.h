// A monitoring server for client tests whose answers each test writes: it
// keeps a copy of every request it read, answers through the test's script,
// and by default answers a request that wants a reply with code 0 and no
// values. The script may also answer twice, answer ids nobody asked for, or
// take the raw transport over (the sub-server hand-over's acknowledgement
// and the second connection start happen there).
//
// On a free port of 127.0.0.1; connection start with the server hello check,
// no cipher. Thread-safety: constructed and destroyed by one thread;
// connections are served on the socket's threads, one script call at a
// time per connection; Requests() from any thread.
#ifndef VT_TESTS_CLIENT_SCRIPTED_SERVER_H_
#define VT_TESTS_CLIENT_SCRIPTED_SERVER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packets/packet.h"
#include "platform/socket_server.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::testing {

class ScriptedServer {
 public:
  // One connection as the script sees it.
  struct Connection {
    ServerStreamChannel& channel;
    TTransportChannel& transport;
    bool Send(const PacketPtr& message) { return channel.SendMessage(message); }
    // [id, cc, values...]
    bool Answer(uint16_t id, int32_t cc, const TVariantArray& values = {}) {
      PacketPtr response = NewPacket();
      response->Put(Variant(id));
      response->Put(Variant(cc));
      for (const Variant& v : values) response->Put(v);
      return Send(response);
    }
    // Ends the connection after the script returns.
    bool close = false;
  };
  // Returns true when it answered (or chose not to); false leaves the
  // request to the default answer.
  using Script = std::function<bool(Connection& connection, const PacketPtr& request)>;

  explicit ScriptedServer(Script script = nullptr) : script_(std::move(script)) {
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    if (!server_.Listening()) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = std::to_string(server_.BoundPort());
  }
  ~ScriptedServer() {
    stopping_ = true;
    server_.Close();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& port() const { return port_; }
  int connections() const { return connections_.load(); }

  // Copies of the requests read so far, in order.
  std::vector<PacketPtr> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Those of request code `code` (the 16-bit code of the message).
  std::vector<PacketPtr> RequestsOf(uint32_t code) {
    std::vector<PacketPtr> out;
    for (const PacketPtr& r : Requests())
      if (CodeOf(r) == code) out.push_back(r);
    return out;
  }

  static uint16_t IdOf(const PacketPtr& request) {
    return static_cast<uint16_t>(request->GetVar(0).ToInt64());
  }
  static uint32_t CodeOf(const PacketPtr& request) {
    return static_cast<uint32_t>(request->GetVar(1).ToInt64());
  }
  static int32_t ReplySizeOf(const PacketPtr& request) {
    return static_cast<int32_t>(request->GetVar(2).ToInt64());
  }
  // The parameter values after [id, code, reply size].
  static std::vector<Variant> ParamsOf(const PacketPtr& request) {
    std::vector<Variant> values;
    for (int i = 3; i < request->GetCount(); ++i) values.push_back(request->GetVar(i));
    return values;
  }

 private:
  void Serve(TCustomIpClient& client) {
    ++connections_;
    auto owned = std::make_unique<TIpTransportChannel>(client.ReleaseHandle());
    TTransportChannel* transport = owned.get();
    RefPtr<ServerStreamChannel> channel(new ServerStreamChannel(std::move(owned)));
    ServerStartOptions start;
    start.accept_hello = [](std::string_view hello) { return hello == "MORVEX HALVORA 15"; };
    if (channel->Accept(start) != ServerStartResult::kAccepted) return;
    Connection connection{*channel, *transport};
    while (!stopping_ && !connection.close) {
      PacketPtr request;
      if (!channel->ReadChannelData(50, request)) break;
      if (!request) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(ClonePacket(request));
      }
      if (script_ && script_(connection, request)) continue;
      if (ReplySizeOf(request) >= 0 && !connection.Answer(IdOf(request), 0)) break;
    }
  }

  Script script_;
  TCustomTcpServer server_;
  std::string port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<PacketPtr> requests_;
};

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_SCRIPTED_SERVER_H_
