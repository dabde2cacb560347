// The monitoring server of the client tests whose answers each test writes,
// independent of hvpeer's. It runs the real connection start (hello check,
// cipher, large-message parts), keeps a copy of every request it read and
// answers through the test's script; a request the script leaves gets code 0
// and no values when it wants a reply. The script may also answer twice,
// answer ids nobody asked for, or take the raw transport over (the
// sub-server hand-over's acknowledgement and the second connection start).
//
// How the answers reach the wire is the test's choice too: each frame as the
// channel writes it, or everything one request causes in one send, in sends
// of a fixed size that ignore the frame bounds, or a byte per send. Real
// servers do all of these; a client that only copes with one frame per send
// loses messages.
//
// Quoting is the script of the tests of secrets.
//
// On a free port of the loopback address given. Thread-safety: constructed
// and destroyed by one thread; connections are served on the socket's
// threads, one script call at a time per connection; Requests() from any
// thread.
#ifndef VT_TESTS_CLIENT_TEST_SERVER_H_
#define VT_TESTS_CLIENT_TEST_SERVER_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_errors.h"
#include "packets/packet.h"
#include "platform/socket_server.h"
#include "transport/connection_start.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::testing {

// A server channel that can keep its frames instead of writing them.
class HeldFramesChannel : public ServerStreamChannel {
 public:
  HeldFramesChannel(std::unique_ptr<TTransportChannel> transport, bool hold)
      : ServerStreamChannel(std::move(transport)), hold_(hold) {}

  std::string TakeFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(frames_, std::string());
  }

 protected:
  bool WriteFrame(const uint8_t* payload, uint32_t len, uint32_t flags,
                  const WriteDeadline& deadline) override {
    if (!hold_) return ServerStreamChannel::WriteFrame(payload, len, flags, deadline);
    const uint32_t header[2] = {len + 4, flags};
    std::lock_guard<std::mutex> lock(mu_);
    frames_.append(reinterpret_cast<const char*>(header), sizeof header);
    frames_.append(reinterpret_cast<const char*>(payload), len);
    return true;
  }

 private:
  const bool hold_;
  std::mutex mu_;
  std::string frames_;
};

class TestServer {
 public:
  // How the frames go out: as written, everything one request causes in one
  // send, or sends of a fixed number of bytes (any other value).
  static constexpr size_t kAsWritten = 0;
  static constexpr size_t kAllAtOnce = ~size_t{0};

  struct Options {
    std::string listen = "127.0.0.1";
    std::string hello = "MORVEX HALVORA 15";  // empty: any hello
    TEncryptionType cipher = encNone;
    size_t send_size = kAsWritten;
  };

  // One connection as the script sees it.
  struct Connection {
    HeldFramesChannel& channel;
    TTransportChannel& transport;
    const size_t send_size;
    bool Send(const PacketPtr& message) { return channel.SendMessage(message); }
    // [id, cc, values...]
    bool Answer(uint16_t id, int32_t cc, const TVariantArray& values = {}) {
      PacketPtr response = NewPacket();
      response->Put(Variant(id));
      response->Put(Variant(cc));
      for (const Variant& v : values) response->Put(v);
      return Send(response);
    }
    // Writes the held frames and then `behind` in the chosen sends; a script
    // that goes on on the raw transport calls it first.
    bool Flush(std::string_view behind = {}) {
      std::string bytes = channel.TakeFrames();
      bytes.append(behind);
      const size_t step = send_size == kAllAtOnce ? bytes.size() : send_size;
      for (size_t at = 0; at < bytes.size(); at += step)
        if (!WriteAll(transport.GetDataStream(), bytes.data() + at,
                      std::min(step, bytes.size() - at)))
          return false;
      return true;
    }
    // Ends the connection after the script returns.
    bool close = false;
  };
  // Returns true when it answered (or chose not to); false leaves the
  // request to the default answer.
  using Script = std::function<bool(Connection& connection, const PacketPtr& request)>;

  explicit TestServer(Script script = nullptr) : TestServer(std::move(script), Options()) {}
  TestServer(Script script, Options options)
      : script_(std::move(script)), options_(std::move(options)) {
    server_.SetLocalHost(options_.listen);
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    if (!server_.Listening()) ADD_FAILURE() << "cannot listen on " << options_.listen;
    port_ = std::to_string(server_.BoundPort());
  }
  ~TestServer() {
    stopping_ = true;
    server_.Close();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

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

  // `size` bytes of a pattern that does not compress, one per seed.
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
  void Serve(TCustomIpClient& client) {
    ++connections_;
    auto owned = std::make_unique<TIpTransportChannel>(client.ReleaseHandle());
    TTransportChannel* transport = owned.get();
    RefPtr<HeldFramesChannel> channel(
        new HeldFramesChannel(std::move(owned), options_.send_size != kAsWritten));
    ServerStartOptions start;
    start.encryption = options_.cipher;
    if (!options_.hello.empty())
      start.accept_hello = [this](std::string_view hello) { return hello == options_.hello; };
    if (channel->Accept(start) != ServerStartResult::kAccepted) return;
    Connection connection{*channel, *transport, options_.send_size};
    while (!stopping_ && !connection.close) {
      PacketPtr request;
      if (!channel->ReadChannelData(50, request)) break;
      if (!request) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(ClonePacket(request));
      }
      if (!(script_ && script_(connection, request)) && ReplySizeOf(request) >= 0 &&
          !connection.Answer(IdOf(request), 0))
        break;
      if (!connection.Flush()) break;
    }
  }

  const Script script_;
  const Options options_;
  TCustomTcpServer server_;
  std::string port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<PacketPtr> requests_;
};

// The answers of the tests of secrets: a login quotes back every text it
// brought in the server exception it answers with (class name, message and
// stack), or succeeds when told to; interface calls to the stalled methods
// are never answered, so that the client's time-out diagnostics run with
// those arguments in hand. It outlives the server it scripts.
class Quoting {
 public:
  explicit Quoting(bool logins_raise, std::set<std::string> stalled_methods = {})
      : logins_raise_(logins_raise), stalled_methods_(std::move(stalled_methods)) {}

  TestServer::Script Script() {
    return
        [this](TestServer::Connection& c, const PacketPtr& request) { return Answer(c, request); };
  }
  int stalled() const { return stalled_.load(); }
  int logins() const { return logins_.load(); }

 private:
  static std::string QuotedTexts(const std::vector<Variant>& values) {
    std::string quoted;
    for (const Variant& v : values)
      if (v.IsString()) quoted += (quoted.empty() ? "" : " with password ") + v.ToString();
    return quoted;
  }

  bool Answer(TestServer::Connection& c, const PacketPtr& request) {
    const uint16_t id = TestServer::IdOf(request);
    const uint32_t code = TestServer::CodeOf(request) & 0xFFFF;
    if (code == kRqLogin || code == kRqLoginEx || code == kRqAuthenticate) {
      ++logins_;
      const std::string quoted = QuotedTexts(TestServer::ParamsOf(request));
      if (logins_raise_) {
        c.Answer(id, kCcServerException,
                 {Variant("EAuthError " + quoted), Variant("Login failed for " + quoted),
                  Variant("at CheckLogin(" + quoted + ")")});
      } else {
        c.Answer(id, 0, {Variant(std::string("token-of-the-quoting-server")), Variant(int32_t{0})});
      }
      return true;
    }
    if (code == kRqInvoke && request->GetCount() >= 6) {
      PacketPtr call = VarToPacket(request->GetVar(5));
      if (call && stalled_methods_.count(call->GetTypeName())) {
        ++stalled_;
        return true;
      }
    }
    return false;
  }

  const bool logins_raise_;
  const std::set<std::string> stalled_methods_;
  std::atomic<int> stalled_{0};
  std::atomic<int> logins_{0};
};

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_TEST_SERVER_H_
