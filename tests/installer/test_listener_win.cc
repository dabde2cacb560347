#include <winsock2.h>

#include "tests/installer/test_listener.h"

namespace vt {

TestListener::TestListener() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    WSACleanup();
    return;
  }
  socket_ = static_cast<intptr_t>(s);
  port_ = ntohs(addr.sin_port);
}

TestListener::~TestListener() { Close(); }

// socket_ is reset to -1, so a second Close or the destructor does not call closesocket or
// WSACleanup again.
void TestListener::Close() {
  if (socket_ != -1) {
    closesocket(static_cast<SOCKET>(socket_));
    WSACleanup();
  }
  socket_ = -1;
}

}  // namespace vt
