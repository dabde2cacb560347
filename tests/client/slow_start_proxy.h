// A loopback proxy in front of a peer that holds the peer's first bytes
// (the answer to the hello) until the test releases them: the client's
// connection start then runs for as long as the test wants, with a real
// server behind it afterwards.
#ifndef VT_TESTS_CLIENT_SLOW_START_PROXY_H_
#define VT_TESTS_CLIENT_SLOW_START_PROXY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket_server.h"

namespace vt::testing {

class SlowStartProxy {
 public:
  explicit SlowStartProxy(std::string peer_port) : peer_port_(std::move(peer_port)) {
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    port_ = std::to_string(server_.BoundPort());
  }
  ~SlowStartProxy() {
    stop_ = true;
    Release();
    server_.Close();
  }
  const std::string& port() const { return port_; }

  // Waits until a client has sent its hello through the proxy: its start
  // now waits for the answer.
  bool WaitHelloSent(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return hello_sent_; });
  }
  // Lets the peer's bytes through from now on.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Serve(TCustomIpClient& client) {
    TCustomIpClient peer;
    peer.SetRemoteHost("127.0.0.1");
    peer.SetRemotePort(peer_port_);
    if (!peer.Connect()) return;
    std::atomic<bool> done{false};
    std::thread back([&] {
      char buf[16384];
      bool first = true;
      while (!done && !stop_) {
        if (!peer.WaitForData(20)) continue;
        const int n = peer.ReceiveBuf(buf, sizeof buf);
        if (n <= 0) break;
        if (first) {
          first = false;
          std::unique_lock<std::mutex> lock(mu_);
          changed_.wait(lock, [this] { return released_; });
        }
        if (client.SendBuf(buf, n) != n) break;
      }
      done = true;
    });
    char buf[16384];
    while (!done && !stop_) {
      if (!client.WaitForData(20)) continue;
      const int n = client.ReceiveBuf(buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hello_sent_ = true;
        changed_.notify_all();
      }
      if (peer.SendBuf(buf, n) != n) break;
    }
    done = true;
    back.join();
    peer.Close();
    client.Close();
  }

  std::string peer_port_;
  std::string port_;
  TCustomTcpServer server_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool hello_sent_ = false;
  bool released_ = false;
};

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_SLOW_START_PROXY_H_
