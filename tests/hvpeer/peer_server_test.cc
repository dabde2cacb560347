// The server under abuse: more connections than it serves, connections that
// never finish their start, subscribers that stop reading. Each time a
// newcomer must still be served.
#include "tools/hvpeer/peer_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/ticks.h"
#include "packets/packet_json.h"
#include "platform/socket.h"
#include "transport/ip_transport_channel.h"
#include "transport/stream_message_channel.h"

namespace vt::hvpeer {
namespace {

constexpr char kHello[] = "MORVEX HALVORA 15";

class LoggingPeer {
 public:
  explicit LoggingPeer(PeerSettings settings) {
    settings.port = 0;
    server_ = std::make_unique<PeerServer>(settings, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
    const std::string error = server_->Start();
    if (!error.empty()) ADD_FAILURE() << error;
    port_ = std::to_string(server_->port());
  }
  ~LoggingPeer() { server_->Stop(); }
  const std::string& port() const { return port_; }

  size_t CountWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits (up to 20 s, a bound for a broken build, not a measure) until
  // `count` lines contain `text`.
  bool AwaitLines(const std::string& text, size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (CountWith(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::unique_ptr<PeerServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string port_;
};

using Client = RefPtr<TStreamMessageDataClientChannel>;

// `buffer_bytes` > 0: small socket buffers, so that a client that stops
// reading is stalled after a little, whatever the system's defaults.
Client Connect(const std::string& port, int buffer_bytes = 0) {
  auto transport = std::make_unique<TIpTransportChannel>();
  TIpTransportChannel* raw = transport.get();
  Client client(new TStreamMessageDataClientChannel(std::move(transport), "RAW", 0));
  client->SetURL("127.0.0.1:" + port);
  if (!client->Open()) return Client();
  if (buffer_bytes > 0) raw->SetBufferSize(buffer_bytes);
  bool valid = false;
  if (!client->StartConnection(kHello, valid)) return Client();
  return client;
}

// The reply to the request `json` (events before it are skipped), as JSON.
std::string Ask(IMessageChannel& channel, const std::string& json) {
  PacketPtr request = PacketFromJSON(json);
  const int id = request->GetVar(0).ToInt32();
  if (!channel.SendMessage(request)) return "send failed";
  const uint32_t start = TickNow();
  while (TickDiff(start, TickNow()) < 20000) {
    PacketPtr data;
    if (!channel.ReadChannelData(50, data)) return "connection lost";
    if (data && data->GetVar(0).ToInt32() == id) return TJSONConverter::ToJSON(data, false, false);
  }
  return "no reply";
}

TEST(PeerServerTest, AConnectionPastTheLimitIsClosedAtOnceAndLogged) {
  PeerSettings s;
  s.threads = 2;
  LoggingPeer peer(s);
  Client first = Connect(peer.port());
  Client second = Connect(peer.port());
  ASSERT_TRUE(first && second);
  // Refused at once rather than left waiting in the listen queue until
  // the client gives up.
  EXPECT_FALSE(Connect(peer.port()));
  EXPECT_TRUE(peer.AwaitLines("refused: 2 connections are served already (--threads)", 1))
      << peer.All();
  first->Close();
  ASSERT_TRUE(peer.AwaitLines("closed: ", 1));
  Client third = Connect(peer.port());
  ASSERT_TRUE(third);
  EXPECT_EQ(Ask(*third, "[1,65000,1,\"x\"]"), "[1,0,\"x\"]");
}

TEST(PeerServerTest, HalfAHelloIsClosedAfterTheStartTimeOut) {
  PeerSettings s;
  s.threads = 2;
  s.start_timeout_ms = 300;
  LoggingPeer peer(s);
  std::vector<std::unique_ptr<TCustomIpClient>> half;
  for (int i = 0; i < 2; ++i) {
    half.push_back(std::make_unique<TCustomIpClient>());
    half.back()->SetRemoteHost("127.0.0.1");
    half.back()->SetRemotePort(peer.port());
    ASSERT_TRUE(half.back()->Connect());
    ASSERT_EQ(half.back()->SendBuf("MORVEX", 6), 6);
  }
  ASSERT_TRUE(peer.AwaitLines("start no hello", 2)) << peer.All();
  Client newcomer = Connect(peer.port());
  ASSERT_TRUE(newcomer) << peer.All();
  EXPECT_EQ(Ask(*newcomer, "[1,65000,1,\"x\"]"), "[1,0,\"x\"]");
}

TEST(PeerServerTest, SubscribersThatDoNotReadAreDroppedAndDelayNobody) {
  PeerSettings s;
  s.max_queued_events = 4;
  LoggingPeer peer(s);
  // The event manager object (handle 1), subscribed to class 5.
  auto subscribe = [](IMessageChannel& c) {
    return Ask(c, "[1,4098,1,1073741824]") == "[1,0,1]" &&
           c.SendMessage(PacketFromJSON("[2,4099,-1,1,8194,5]"));
  };
  std::vector<Client> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(Connect(peer.port(), 16 * 1024));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(subscribe(*stalled.back()));
  }
  Client reader = Connect(peer.port());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(subscribe(*reader));
  ASSERT_TRUE(peer.AwaitLines("subscribe class 5", 5));

  // Several times what the stalled clients' connections hold.
  Client sender = Connect(peer.port());
  ASSERT_TRUE(sender);
  // Noise, so that compression does not shrink it.
  std::string payload(256 * 1024, ' ');
  uint32_t x = 12345;
  for (char& c : payload) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 24) % 26);
  constexpr int kBroadcasts = 60;
  // The reader keeps up (the sender waits for it), so only the stalled
  // clients fill their queues.
  std::atomic<int> got{0};
  std::thread reading([&] {
    const uint32_t start = TickNow();
    while (got < kBroadcasts && TickDiff(start, TickNow()) < 60000) {
      PacketPtr event;
      if (!reader->ReadChannelData(50, event)) break;
      if (event && event->GetVar(0).ToInt32() == 0) ++got;
    }
  });
  for (int i = 0; i < kBroadcasts; ++i) {
    const std::string id = std::to_string(10 + i);
    ASSERT_EQ(Ask(*sender, "[" + id + ",8208,1,5,\"" + payload + "\"]"), "[" + id + ",0]");
    for (int wait = 0; wait < 2000 && got <= i; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reading.join();
  EXPECT_EQ(got.load(), kBroadcasts);
  EXPECT_TRUE(peer.AwaitLines("closed: dropped: 4 events queued and not read", 4)) << peer.All();
  Client newcomer = Connect(peer.port());
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(Ask(*newcomer, "[1,65000,1,\"x\"]"), "[1,0,\"x\"]");
}

}  // namespace
}  // namespace vt::hvpeer
