// A monitoring server written for the tests of secrets, independent of
// hvpeer's answers: it quotes back every text a login brought in the server
// exception it answers with (class name, message and stack), and it never
// answers interface calls to the methods it is told to stall, so that the
// client's time-out diagnostics run with those arguments in hand. Other
// requests get completion code 0 with no values.
//
// On a free port of the loopback address given; connection start with the
// server hello check, no cipher. Thread-safety: constructed and destroyed by
// one thread; connections are served on the socket's threads.
#ifndef VT_TESTS_CLIENT_QUOTING_SERVER_H_
#define VT_TESTS_CLIENT_QUOTING_SERVER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "packets/packet.h"
#include "platform/socket_server.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::testing {

class QuotingServer {
 public:
  struct Options {
    std::string listen = "127.0.0.2";
    // Logins raise quoting what they brought; otherwise they succeed.
    bool logins_raise = true;
    std::set<std::string> stalled_methods;
  };

  explicit QuotingServer(Options options) : options_(std::move(options)) {
    server_.SetLocalHost(options_.listen);
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    if (!server_.Listening()) ADD_FAILURE() << "cannot listen on " << options_.listen;
    port_ = std::to_string(server_.BoundPort());
  }
  ~QuotingServer() {
    stopping_ = true;
    server_.Close();
  }
  QuotingServer(const QuotingServer&) = delete;
  QuotingServer& operator=(const QuotingServer&) = delete;

  const std::string& port() const { return port_; }
  int stalled() const { return stalled_.load(); }
  int logins() const { return logins_.load(); }

 private:
  static std::vector<Variant> ValuesFrom(const PacketPtr& packet, int first) {
    std::vector<Variant> values;
    for (int i = first; i < packet->GetCount(); ++i) values.push_back(packet->GetVar(i));
    return values;
  }

  static std::string QuotedTexts(const std::vector<Variant>& values) {
    std::string quoted;
    for (const Variant& v : values)
      if (v.IsString()) quoted += (quoted.empty() ? "" : " with password ") + v.ToString();
    return quoted;
  }

  // The answer to one request; null for none.
  PacketPtr Answer(const PacketPtr& request) {
    const auto id = static_cast<uint16_t>(request->GetVar(0).ToInt64());
    const auto code = static_cast<uint32_t>(request->GetVar(1).ToInt64()) & 0xFFFF;
    const bool wants_reply = request->GetVar(2).ToInt64() >= 0;
    PacketPtr response = NewPacket();
    response->Put(Variant(id));
    if (code == kRqLogin || code == kRqLoginEx || code == kRqAuthenticate) {
      ++logins_;
      const std::string quoted = QuotedTexts(ValuesFrom(request, 3));
      if (options_.logins_raise) {
        response->Put(Variant(kCcServerException));
        response->Put(Variant("EAuthError " + quoted));
        response->Put(Variant("Login failed for " + quoted));
        response->Put(Variant("at CheckLogin(" + quoted + ")"));
      } else {
        response->Put(Variant(int32_t{0}));
        response->Put(Variant(std::string("token-of-the-quoting-server")));
        response->Put(Variant(int32_t{0}));
      }
      return response;
    }
    if (code == kRqInvoke && request->GetCount() >= 6) {
      PacketPtr call = VarToPacket(request->GetVar(5));
      if (call && options_.stalled_methods.count(call->GetTypeName())) {
        ++stalled_;
        return nullptr;
      }
    }
    if (!wants_reply) return nullptr;
    response->Put(Variant(int32_t{0}));
    return response;
  }

  void Serve(TCustomIpClient& client) {
    RefPtr<ServerStreamChannel> channel(
        new ServerStreamChannel(std::make_unique<TIpTransportChannel>(client.ReleaseHandle())));
    ServerStartOptions start;
    start.accept_hello = [](std::string_view hello) { return hello == "MORVEX HALVORA 15"; };
    if (channel->Accept(start) != ServerStartResult::kAccepted) return;
    while (!stopping_) {
      PacketPtr request;
      if (!channel->ReadChannelData(100, request)) break;
      if (!request) continue;
      if (PacketPtr response = Answer(request); response && !channel->SendMessage(response)) break;
    }
  }

  Options options_;
  TCustomTcpServer server_;
  std::string port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> stalled_{0};
  std::atomic<int> logins_{0};
};

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_QUOTING_SERVER_H_
