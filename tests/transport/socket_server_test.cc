// The listening socket with its server thread and pool of accept threads,
// over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_server.h"

#ifdef __linux__
#include <dirent.h>
#endif

namespace vt {
namespace {

// Echoes every byte back until the client closes or goes quiet for 10 s.
class EchoServer {
 public:
  // Port "0" lets the system pick a free port, which port() reads back through BoundPort. The
  // cache size caps the pool of accept threads. The handler runs once for each accepted
  // connection. It counts the connection as active while echoing and as served once it returns.
  explicit EchoServer(int thread_cache_size = 10) {
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.ServerSocketThread().SetThreadCacheSize(thread_cache_size);
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) {
      TClientSocketThread* thread = TCustomIpClient::GetThreadObject();
      // Flags any thread object, seen from inside the handler, that does not carry this very
      // client; the many-clients test checks the flag.
      if (thread == nullptr || thread->ClientSocket() != &client) wrong_thread_object_ = true;
      ++active_;
      char buf[4096];
      // Each pass waits at most 10 s. A silent client, a failed receive, a short send or stop_
      // ends the connection.
      while (!stop_ && client.WaitForData(10000)) {
        int n = client.ReceiveBuf(buf, sizeof(buf));
        if (n <= 0 || client.SendBuf(buf, n) != n) break;
      }
      --active_;
      ++served_;
    });
    server_.Open();
  }
  ~EchoServer() {
    // Set before Close so that handlers still looping leave at their next wait.
    stop_ = true;
    server_.Close();
  }
  std::string port() { return std::to_string(server_.BoundPort()); }

  TCustomTcpServer server_;
  std::atomic<int> active_{0};
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> wrong_thread_object_{false};
};

std::unique_ptr<TCustomIpClient> ConnectTo(const std::string& port) {
  auto client = std::make_unique<TCustomIpClient>();
  client->SetRemoteHost("127.0.0.1");
  client->SetRemotePort(port);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value. The client is returned even if the connect failed.
  EXPECT_TRUE(client->Connect());
  return client;
}

// Sends `text` and waits up to `wait_ms` for all of it to come back.
bool Echoes(TCustomIpClient& client, const std::string& text, int wait_ms = 10000) {
  // A short send counts as failure. The reads loop because the echo may come back in several
  // pieces.
  if (client.SendBuf(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
    return false;
  std::string got;
  while (got.size() < text.size()) {
    if (!client.WaitForData(wait_ms)) return false;
    char buf[256];
    int n = client.ReceiveBuf(buf, sizeof(buf));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

TEST(SocketServerTest, ServesManyClientsAtOnce) {
  EchoServer echo;
  ASSERT_TRUE(echo.server_.Listening());
  std::vector<std::unique_ptr<TCustomIpClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(ConnectTo(echo.port()));
  // Answered in reverse order: each is served while the others stay open.
  for (int i = 7; i >= 0; --i) EXPECT_TRUE(Echoes(*clients[i], "client " + std::to_string(i)));
  // No client has closed, so all eight handlers are still inside their loops: eight pool threads
  // are busy at once, within the cache of 10.
  EXPECT_EQ(echo.active_.load(), 8);
  EXPECT_LE(echo.server_.ServerSocketThread().PoolSize(), 10u);
  EXPECT_FALSE(echo.wrong_thread_object_.load());
  // The test thread is not a pool thread, so it has no thread object.
  EXPECT_EQ(TCustomIpClient::GetThreadObject(), nullptr);
}

TEST(SocketServerTest, SilentClientDelaysNobody) {
  EchoServer echo;
  auto silent = ConnectTo(echo.port());
  auto talker = ConnectTo(echo.port());
  EXPECT_TRUE(Echoes(*talker, "ping"));
  // A partial stall of one client is just as harmless.
  ASSERT_EQ(silent->SendBuf("p", 1), 1);
  // The one unanswered byte from the silent client does not hold back the talker's echo either.
  EXPECT_TRUE(Echoes(*talker, "pong"));
}

TEST(SocketServerTest, FullPoolServesOnceAThreadIsIdle) {
  // With a cache of one thread, the second connection waits unserved until the first one ends and
  // its thread is free again.
  EchoServer echo(1);
  auto first = ConnectTo(echo.port());
  ASSERT_TRUE(Echoes(*first, "1"));
  auto second = ConnectTo(echo.port());  // queued by the system
  ASSERT_EQ(second->SendBuf("2", 1), 1);
  // 300 ms without the echo shows that the byte is sitting unanswered while the single thread
  // still serves the first client.
  EXPECT_FALSE(second->WaitForData(300));  // the only thread is busy
  first->Close();
  EXPECT_TRUE(second->WaitForData(10000));
  char byte = 0;
  EXPECT_EQ(second->ReceiveBuf(&byte, 1), 1);
  EXPECT_EQ(byte, '2');
  // Serving both clients one after the other never grew the pool past its one thread.
  EXPECT_EQ(echo.server_.ServerSocketThread().PoolSize(), 1u);
}

TEST(SocketServerTest, AcceptThreadsAreReused) {
  EchoServer echo(4);
  for (int round = 0; round < 20; ++round) {
    auto client = ConnectTo(echo.port());
    ASSERT_TRUE(Echoes(*client, "r"));
    client->Close();
    // Waits up to about one second (500 times 2 ms) for the handler to return and count the round.
    // The next client then finds an idle thread, so the test measures reuse and not growth.
    for (int i = 0; i < 500 && echo.served_.load() <= round; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(echo.served_.load(), 20);
  // Twenty connections served one at a time never needed more than the four cached threads.
  EXPECT_LE(echo.server_.ServerSocketThread().PoolSize(), 4u);
}

TEST(SocketServerTest, ReopensAfterClose) {
  EchoServer echo;
  std::string port = echo.port();
  // The port number is kept so that the same port can be asked for explicitly when opening again.
  echo.server_.Close();
  EXPECT_FALSE(echo.server_.Listening());
  EXPECT_FALSE(echo.server_.Active());
  echo.server_.SetLocalPort(port);
  echo.server_.Open();  // the port is free again at once
  ASSERT_TRUE(echo.server_.Listening());
  auto client = ConnectTo(port);
  EXPECT_TRUE(Echoes(*client, "again"));
}

TEST(SocketServerTest, BusyPortIsReported) {
  EchoServer echo;
  TCustomTcpServer second;
  std::vector<int> errors;
  // A failed Open reports through OnError and does not raise, so the codes are collected here.
  second.SetOnError([&](TBaseSocket&, int code) { errors.push_back(code); });
  second.SetLocalHost("127.0.0.1");
  second.SetLocalPort(echo.port());
  second.Open();
  EXPECT_FALSE(second.Listening());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], 10048);  // address in use
}

TEST(SocketServerTest, RaisingHandlerEndsOnlyItsConnection) {
  TCustomTcpServer server;
  server.SetLocalHost("127.0.0.1");
  server.SetLocalPort("0");
  std::atomic<int> calls{0};
  server.SetOnAccept([&](TBaseSocket&, TCustomIpClient& client) {
    // Only the first call throws. The test expects that connection to be closed and the server to
    // keep accepting.
    if (calls++ == 0) throw std::runtime_error("handler failed");
    client.SendBuf("ok", 2);
  });
  server.Open();
  const std::string port = std::to_string(server.BoundPort());
  auto first = ConnectTo(port);
  EXPECT_TRUE(first->WaitForData(10000) == false);  // closed without a byte
  auto second = ConnectTo(port);
  ASSERT_TRUE(second->WaitForData(10000));
  char got[2];
  EXPECT_EQ(second->ReceiveBuf(got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
}

#ifdef __linux__
// Counts /proc/self/task entries. It gives 0 when the folder cannot be read, and then the before
// and after counts compare equal.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The same count over /proc/self/fd. Client sockets are descriptors too, so they are counted as
// well.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// Each pass builds a server, serves two clients, and destroys all three at the end of the pass.
// The clients are destroyed before the server. Any thread or descriptor left behind by a close
// would pile up over 20 passes and show in the final counts.
TEST(SocketServerTest, CloseLeavesNoThreadOrSocketBehind) {
  int threads = ThreadCount();
  int descriptors = OpenDescriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    EchoServer echo(3);
    auto a = ConnectTo(echo.port());
    auto b = ConnectTo(echo.port());
    ASSERT_TRUE(Echoes(*a, "a"));
    ASSERT_TRUE(Echoes(*b, "b"));
    a->Close();
    b->Close();
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}
#endif

}  // namespace
}  // namespace vt
