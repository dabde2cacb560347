// Sending a stream through a socket, and handing a listening server a
// server thread of one's own; over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/socket_server.h"

namespace vt {
namespace {

// Keeps what each connection sends, until it closes.
class CollectingServer {
 public:
  // The handler gathers bytes until the client closes or stays silent for 10 s. It then stores
  // them under the mutex and wakes Received.
  CollectingServer() {
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) {
      std::string got;
      char buf[4096];
      while (client.WaitForData(10000)) {
        const int n = client.ReceiveBuf(buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Each finished connection replaces the stored bytes, so only the last one to finish is
      // kept.
      received_ = got;
      done_ = true;
      cv_.notify_all();
    });
    server_.Open();
  }
  ~CollectingServer() { server_.Close(); }
  std::string Port() { return std::to_string(server_.BoundPort()); }
  std::string Received() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits at most 10 s. On time-out it returns whatever is stored, which is empty if no
    // connection has finished.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
    return received_;
  }
  TCustomTcpServer server_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool done_ = false;
};

TEST(SocketSendStream, SendsFromTheReadPositionToTheEnd) {
  CollectingServer server;
  TCustomIpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(server.Port());
  ASSERT_TRUE(client.Connect());
  std::string text;
  for (int i = 0; i < 1300; ++i) text += static_cast<char>('a' + i % 26);
  std::istringstream stream(text);
  // Starting at offset 100 of the 1300 bytes, exactly the remaining 1200 are expected to go out,
  // and BytesSent counts only those.
  stream.seekg(100);
  EXPECT_EQ(client.SendStream(&stream), 1200);
  // Exhausted, and missing: nothing more goes out.
  EXPECT_EQ(client.SendStream(&stream), 0);
  EXPECT_EQ(client.SendStream(nullptr), 0);
  EXPECT_EQ(client.BytesSent(), 1200u);
  client.Close();
  EXPECT_EQ(server.Received(), text.substr(100));
}

TEST(SocketServerThreadSetter, EndsTheThreadInUseAndTakesTheNewOne) {
  CollectingServer server;
  ASSERT_TRUE(server.server_.Listening());
  // The new thread is built for this same server. One built for a different server is refused with
  // invalid_argument at the end of the test.
  auto mine = std::make_unique<TServerSocketThread>(&server.server_);
  mine->SetThreadCacheSize(3);
  TServerSocketThread* given = mine.get();
  server.server_.SetServerSocketThread(std::move(mine));
  // Handing over the thread closes the listening socket, so the server must be opened again before
  // it serves.
  EXPECT_FALSE(server.server_.Listening());
  EXPECT_EQ(&server.server_.ServerSocketThread(), given);
  // Serves with it once opened again.
  server.server_.Open();
  ASSERT_TRUE(server.server_.Listening());
  EXPECT_EQ(&server.server_.ServerSocketThread(), given);
  TCustomIpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(server.Port());
  ASSERT_TRUE(client.Connect());
  // Sendln appends CR LF, so the two characters go out as four bytes.
  EXPECT_EQ(client.Sendln("hi"), 4);
  client.Close();
  EXPECT_EQ(server.Received(), "hi\r\n");

  TCustomTcpServer other;
  EXPECT_THROW(server.server_.SetServerSocketThread(std::make_unique<TServerSocketThread>(&other)),
               std::invalid_argument);
}

}  // namespace
}  // namespace vt
