// A connected pair over 127.0.0.1: the test's client side and the accepted
// peer, for tests that need a real connection without a server thread.
#ifndef VT_TESTS_TRANSPORT_LOOPBACK_H_
#define VT_TESTS_TRANSPORT_LOOPBACK_H_

#include <gtest/gtest.h>

#include <string>

#include "platform/socket_server.h"

namespace vt::testing {

// A listening socket on 127.0.0.1 with a free port, accepting on the
// caller's thread.
class LoopbackListener {
 public:
  explicit LoopbackListener(const std::string& host = "127.0.0.1") {
    server_.SetServerBlockMode(TServerSocketBlockMode::bmBlocking);
    server_.SetLocalHost(host);
    server_.SetLocalPort("0");
    server_.Open();
    port_ = server_.BoundPort();
  }
  bool ok() const { return server_.Listening() && port_ != 0; }
  std::string port() const { return std::to_string(port_); }
  // Accepts one pending connection into `peer`.
  bool Accept(TCustomIpClient& peer) { return server_.Accept(peer); }
  TCustomTcpServer& server() { return server_; }

 private:
  TCustomTcpServer server_;
  uint16_t port_ = 0;
};

}  // namespace vt::testing

#endif  // VT_TESTS_TRANSPORT_LOOPBACK_H_
